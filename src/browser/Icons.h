#pragma once

#include "catalog/ObjectKind.h"

#include <QIcon>
#include <QString>
#include <QStyle>

namespace tellmora {

// The one icon factory of the program: themed icons with the style's standard
// icons as fallback (each built once per theme and style, then kept), and a
// few icons painted at run time. GUI thread only.
class Icons
{
public:
    Icons() = delete;

    // The theme's icon of that name, else the style's standard icon (none for
    // SP_CustomBase); kept per theme, style and name.
    static QIcon themed(const QString &name, QStyle::StandardPixmap fallback = QStyle::SP_CustomBase);
    // The theme's icon of that name, else its icon of the fallback name.
    static QIcon themed(const QString &name, const QString &fallbackName);

    // Dot in the profile colour (grey when the text is no colour): filled when
    // connected, a ring otherwise. Cached per colour text and state.
    static QIcon connection(const QString &color, bool connected);
    static QIcon object(catalog::ObjectKind kind);
    static QIcon folder();
    static QIcon monitoring();
    // Painted anew on every call so the badge follows the current palette.
    static QIcon reconnect();
    static QIcon disconnect();
    static QIcon error();
    // Database cylinder: amber for an open transaction, red for a failed one.
    static QIcon transaction(bool failed);
};

} // namespace tellmora

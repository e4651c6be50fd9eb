#pragma once

#include <QtGlobal>

// For states that cannot happen: when cond is false, log it with the file and
// line, then run action (return a safe value, continue, break) so that the
// program goes on. Header only, on Qt Core alone, so every library may use it.
//
//     TELLMORA_CHECK(row >= 0, return {});
#define TELLMORA_CHECK(cond, action)                                                       \
    if (Q_LIKELY(cond)) {                                                                  \
    } else {                                                                               \
        qWarning("Check failed: \"%s\" at %s:%d", #cond, __FILE__, __LINE__);             \
        action;                                                                            \
    }                                                                                      \
    do {                                                                                   \
    } while (false)

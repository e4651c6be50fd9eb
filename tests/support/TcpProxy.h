// A TCP proxy in front of the test server, for networks that freeze.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QtEndian>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <climits>
#include <utility>

namespace tellmora::test {

// Forwards its first `forwarded` connections; later ones (a cancel request's)
// are accepted and never answered, as on a frozen network. stopListening()
// refuses new ones instead; holdNewConnections() freezes from now on.
class Proxy : public QObject
{
public:
    explicit Proxy(quint16 target, int forwarded = INT_MAX)
        : target(target), forwarded(forwarded)
    {
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] { accept(); });
    }
    bool listen() { return server.listen(QHostAddress::LocalHost); }
    quint16 port() const { return server.serverPort(); }
    void stopListening() { server.close(); }
    void holdNewConnections() { forwarded = connections; }
    // The next connection alone is held (a cancel request lost on the way);
    // those after it are forwarded again.
    void holdNextConnection() { heldOne = connections + 1; }
    int connections = 0;
    // Later connections (cancel requests) whose client has gone again.
    int ended = 0;

    // Ends every connection forwarded so far, both ways, as a network that
    // goes away; new ones (a cancel request's) are refused until reopen().
    void cut()
    {
        refusing = true;
        for (QTcpSocket *socket : findChildren<QTcpSocket *>(Qt::FindDirectChildrenOnly))
            socket->abort();
    }
    void reopen() { refusing = false; }

    // While holding, what the first client sends waits here, as on a slow
    // network; release() sends it on.
    void hold() { holding = true; }
    void release()
    {
        holding = false;
        if (first)
            first->write(std::exchange(held, QByteArray()));
    }

    // Set before the first connection: what the server sends is forwarded a
    // whole message at a time, so that splitAfter() can cut between two.
    bool byMessage = false;
    // After the next notice or error that carries text, whatever the server
    // sends that client waits here until releaseAnswer(), as when the message
    // comes in a packet of its own and the rest much later.
    void splitAfter(const QByteArray &text) { splitText = text; }
    bool answerHeld() const { return split != nullptr; }
    void releaseAnswer()
    {
        QTcpSocket *to = std::exchange(split, nullptr);
        splitText.clear();
        // Read on as messages: what was held may end inside one.
        if (to)
            forwardMessages(std::exchange(answer, QByteArray()), to);
    }

private:
    void accept()
    {
        while (QTcpSocket *client = server.nextPendingConnection()) {
            if (refusing) {
                client->abort();
                delete client;
                continue;
            }
            client->setParent(this);
            const int index = ++connections;
            if (index > 1)
                QObject::connect(client, &QTcpSocket::disconnected, this, [this] { ++ended; });
            if (index > forwarded || index == heldOne)
                continue;  // held open, never read
            auto *upstream = new QTcpSocket(this);
            if (index == 1)
                first = upstream;
            const auto pipe = [this](QTcpSocket *from, QTcpSocket *to, bool mayHold, bool fromServer) {
                QObject::connect(from, &QTcpSocket::readyRead, to, [this, from, to, mayHold, fromServer] {
                    if (mayHold && holding)
                        held += from->readAll();
                    else if (byMessage && fromServer)
                        forwardMessages(from->readAll(), to);
                    else
                        to->write(from->readAll());
                });
                QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
            };
            QObject::connect(upstream, &QTcpSocket::connected, this, [=, this] {
                pipe(client, upstream, index == 1, false);
                pipe(upstream, client, false, true);
                upstream->write(client->readAll());  // what came before the pipe was laid
            });
            upstream->connectToHost(QHostAddress::LocalHost, target);
        }
    }

    void forwardMessages(const QByteArray &data, QTcpSocket *to)
    {
        if (to == split) {
            answer += data;
            return;
        }
        Scan &scan = scans[to];
        if (scan.opaque) {
            to->write(data);
            return;
        }
        QByteArray &scanned = scan.unsent;
        scanned += data;
        // Before its first message the server answers a request for
        // encryption with one byte: N (none, the startup goes on in the
        // clear), or S or G, after which nothing here can be read.
        while (!scan.started && !scanned.isEmpty()) {
            const char reply = scanned.front();
            if (reply != 'N' && reply != 'S' && reply != 'G') {
                scan.started = true;
                break;
            }
            to->write(scanned.left(1));
            scanned.remove(0, 1);
            if (reply != 'N') {
                scan.opaque = true;
                to->write(std::exchange(scanned, QByteArray()));
                return;
            }
        }
        // A message: its type byte, then its length (which counts itself).
        while (scanned.size() >= 5) {
            const qsizetype length = qsizetype(qFromBigEndian<quint32>(scanned.constData() + 1)) + 1;
            if (length > scanned.size())
                return;
            const QByteArray message = scanned.left(length);
            scanned.remove(0, length);
            to->write(message);
            if (!splitText.isEmpty() && !split && (message.front() == 'N' || message.front() == 'E')
                && message.contains(splitText)) {
                split = to;
                answer = std::exchange(scanned, QByteArray());
                return;
            }
        }
    }

    QTcpServer server;
    quint16 target;
    int forwarded;
    int heldOne = 0;
    bool holding = false;
    bool refusing = false;
    QByteArray held;
    QPointer<QTcpSocket> first;
    struct Scan
    {
        QByteArray unsent;
        bool started = false; // a message has come
        bool opaque = false;  // encrypted
    };
    QHash<QTcpSocket *, Scan> scans;
    QByteArray splitText;
    QPointer<QTcpSocket> split;
    QByteArray answer;
};

} // namespace tellmora::test

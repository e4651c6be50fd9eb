// A TCP proxy in front of the test server, for networks that freeze.
#pragma once

#include <QHostAddress>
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
            const auto pipe = [this](QTcpSocket *from, QTcpSocket *to, bool mayHold) {
                QObject::connect(from, &QTcpSocket::readyRead, to, [this, from, to, mayHold] {
                    if (mayHold && holding)
                        held += from->readAll();
                    else
                        to->write(from->readAll());
                });
                QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
            };
            QObject::connect(upstream, &QTcpSocket::connected, this, [=, this] {
                pipe(client, upstream, index == 1);
                pipe(upstream, client, false);
                upstream->write(client->readAll());  // what came before the pipe was laid
            });
            upstream->connectToHost(QHostAddress::LocalHost, target);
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
};

} // namespace tellmora::test

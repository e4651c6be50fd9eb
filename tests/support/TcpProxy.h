// A TCP proxy in front of the test server, for networks that freeze.
#pragma once

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <climits>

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
    int connections = 0;

private:
    void accept()
    {
        while (QTcpSocket *client = server.nextPendingConnection()) {
            client->setParent(this);
            if (++connections > forwarded)
                continue;  // held open, never read
            auto *upstream = new QTcpSocket(this);
            const auto pipe = [](QTcpSocket *from, QTcpSocket *to) {
                QObject::connect(from, &QTcpSocket::readyRead, to, [from, to] { to->write(from->readAll()); });
                QObject::connect(from, &QTcpSocket::disconnected, to, [to] { to->disconnectFromHost(); });
            };
            QObject::connect(upstream, &QTcpSocket::connected, this, [=, this] {
                pipe(client, upstream);
                pipe(upstream, client);
                upstream->write(client->readAll());  // what came before the pipe was laid
            });
            upstream->connectToHost(QHostAddress::LocalHost, target);
        }
    }

    QTcpServer server;
    quint16 target;
    int forwarded;
};

} // namespace tellmora::test

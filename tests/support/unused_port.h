// A loopback port nobody listens on, for the "agent unreachable" cases: it
// is held by a socket that is bound but never listens, so a connect to it is
// refused and no test running beside this one can take the port meanwhile.
#ifndef KESTREL_TESTS_SUPPORT_UNUSED_PORT_H
#define KESTREL_TESTS_SUPPORT_UNUSED_PORT_H

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/unique.h"

namespace kestrel::testing {

class UnusedPort {
public:
    UnusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_.valid() && ::bind(fd_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr *>(&a), &len) == 0) {
            port_ = ntohs(a.sin_port);
        }
    }

    // False when no port could be held; tests assert it first.
    [[nodiscard]] bool ok() const { return port_ != 0; }
    [[nodiscard]] uint16_t port() const { return port_; }
    // The port on 127.0.0.1, in network order as ConnectServer takes it.
    [[nodiscard]] sockaddr_in address() const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        return a;
    }

private:
    UniqueFd fd_;
    uint16_t port_ = 0;
};

}  // namespace kestrel::testing

#endif  // KESTREL_TESTS_SUPPORT_UNUSED_PORT_H

/*
 * Gives the calling thread an empty network and switches on its loopback, which starts out down in
 * a new namespace.
 */
#include "net_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "error.h"

namespace testing_support {

std::string enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) {
        return fmt::format("no network namespace can be made: {}", protocol::IoError::last_os().text);
    }
    // Made after unshare, because a socket belongs to the namespace it was created in. It carries
    // no traffic and serves just as the handle for the interface requests.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fmt::format("the loopback can't be reached: {}", protocol::IoError::last_os().text);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    // The flags are read first so that setting IFF_UP keeps the others. Error texts are taken
    // before close, which could change errno.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = protocol::IoError::last_os().text;
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = protocol::IoError::last_os().text;
    }
    ::close(fd);
    if (!error.empty()) return fmt::format("the loopback can't be brought up: {}", error);
    return {};
}

}  // namespace testing_support

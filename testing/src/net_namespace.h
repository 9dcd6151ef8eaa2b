// A network of the calling thread's own (a new network namespace with its loopback up), for tests
// whose programs must use fixed ports on 127.0.0.1 without meeting anything else on the machine.
// Sockets made and processes started from the thread afterwards live in it; the rest of the test
// program doesn't. Needs the right to make namespaces (root, or user namespaces).
#pragma once

#include <string>

namespace testing_support {

// Moves the calling thread into a new network namespace and brings its loopback up; the error
// text when that can't be done (empty on success).
std::string enter_private_network();

}  // namespace testing_support

#pragma once

namespace vextest {

// Moves the calling thread into a network namespace of its own and brings its loopback up, so
// that a port the system fixes (the real-time command port 127.0.0.1:12345) is the test's alone:
// nothing else on the machine can send to it or take it. Without the privilege for a network
// namespace a user namespace is tried as well; without either the host's loopback serves, and the
// test's resource lock keeps the other tests that use the port away. False when a private
// loopback was made but could not be brought up.
bool EnterOwnNetwork();

}  // namespace vextest

// The parts of halvix.tellvane and what they call of each other: the challenge register
// (challenges.cpp), the file transfers (transfer.cpp) and the record definitions the module body
// (module.cpp) calls in the module's order. What every part shares is in shared.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "shared.hpp"

namespace tellvane {
namespace nb = nanobind;

// The challenges sent and still waiting on an answer, shared by every process forked after the
// module was imported (challenges.cpp).
void init_challenge_register();

// A connection's two socket addresses, as the register keeps them.
struct Ends {
    explicit Ends(nb::handle writer);
    std::uint64_t local;
    std::uint64_t peer;
};

// Keeps a challenge in the register for as long as its challenger waits, however the wait ends
// (answer, failure, cancellation, close()). Raises AuthenticationError when the register is full.
class OutstandingChallenge {
  public:
    OutstandingChallenge(std::string_view random, const Ends& ends);
    OutstandingChallenge(const OutstandingChallenge&) = delete;
    OutstandingChallenge& operator=(const OutstandingChallenge&) = delete;
    ~OutstandingChallenge();

  private:
    std::ptrdiff_t slot_ = -1;
};

// Whether `random` is a challenge some process of the family sent and is waiting on, arriving
// over any connection but the one it was sent on (seen from its other end).
bool challenge_outstanding(std::string_view random, const Ends& here);

// An accepted connection's place among the handshakes under way (handshakes.cpp), held until its
// handshake has ended, however it ends: at once, after a wait in its endpoint's line, or never.
class HandshakePlace {
  public:
    struct State;

    HandshakePlace(nb::handle server, nb::handle reader, nb::handle writer);
    HandshakePlace(const HandshakePlace&) = delete;
    HandshakePlace& operator=(const HandshakePlace&) = delete;
    ~HandshakePlace();

    // No place and no room to wait for one: the connection is to be closed.
    bool refused() const;
    // What to await before the handshake may start (invalid: nothing to wait for).
    nb::object wait() const;
    // Aborted to make room for others (waiting or under way).
    bool gave_way() const;
    // The peer has taken a step of its handshake.
    void stepped();
    // The handshake has ended: the place goes to whoever waits.
    void release();

  private:
    std::shared_ptr<State> pending_;
};

// Reads every setting of the handshakes at once, so that one a server cannot use is refused as it
// starts to listen (each is read again where it is used).
void check_handshake_settings();

// Parts of PickleCxn that live in other files.
vk::Coro read_into_file(nb::object self, nb::object target);
vk::Coro read_into_file_sendfile(nb::object self, nb::object target);
vk::Coro write_from_sendfile(nb::object self, nb::object filefd, nb::object total_size);
vk::Coro write_from_sendfile_range(nb::object self, long long filefd, long long start, long long end);
vk::Coro write_from_file(nb::object self, nb::object filepath, nb::object prefix);

// The record types and functions, defined in the module body's order.
nb::object define_connection(nb::module_& m);
nb::object define_server_tcp(nb::module_& m);  // Server and ServerTCP; answers Server
void define_websocket_server(nb::module_& m, nb::handle server_type);
void define_server_unix(nb::module_& m, nb::handle server_type);
nb::object define_stream_clients(nb::module_& m);  // Client, ClientTCP, ClientUnix; answers Client
void define_websocket_client(nb::module_& m, nb::handle client_type);

}  // namespace tellvane

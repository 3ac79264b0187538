// The challenges this process and its relatives have sent and are waiting on.
//
// The accepting side answers a challenge before it sends its own, so it would sign any bytes it
// is handed: a peer without the key could take the challenge one connection received and present
// it as its own on a second connection, to this process or to another holding the same key (a
// pipeline's endpoints are forked workers sharing one key), then hand the answer back on the
// first. A challenge still outstanding is therefore refused unanswered, unless it comes over the
// very connection it was sent on, seen from its other end (a client of one worker talking to a
// server of another).
//
// The register lives in memory mapped shared when the module is imported, so every process
// forked after that (a pipeline's supervisor and its workers) sees the others' challenges.
// Processes that are not related share nothing: they must not share one key either.
#include "tellvane.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tellvane {

namespace {

constexpr std::size_t kSlots = 8192;
constexpr std::size_t kFingerprint = 32;              // leading random bytes compared
constexpr std::int64_t kStaleNs = 600'000'000'000LL;  // an entry this old is a leftover

struct Slot {
    pid_t pid = 0;  // 0: free
    std::int64_t since = 0;
    std::uint64_t local = 0;  // the issuing connection's ends, hashed
    std::uint64_t peer = 0;
    unsigned char fingerprint[kFingerprint] = {};
};

struct Register {
    pthread_mutex_t lock;
    Slot slots[kSlots];
};

Register* g_register = nullptr;

std::int64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000LL + now.tv_nsec;
}

// FNV-1a: the same text gives the same number in every process of the family.
std::uint64_t text_hash(const std::string& text) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (const unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Holds the register's lock; one that died holding it left the table whole (every change is
// made before the lock is let go), so the lock is taken over.
class Locked {
  public:
    Locked() {
        if (pthread_mutex_lock(&g_register->lock) == EOWNERDEAD) pthread_mutex_consistent(&g_register->lock);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { pthread_mutex_unlock(&g_register->lock); }
};

bool leftover(const Slot& slot, std::int64_t now) {
    if (now - slot.since > kStaleNs) return true;
    return ::kill(slot.pid, 0) < 0 && errno == ESRCH;
}

bool same_fingerprint(const Slot& slot, std::string_view random) {
    return random.size() >= kFingerprint && std::memcmp(slot.fingerprint, random.data(), kFingerprint) == 0;
}

}  // namespace

void init_challenge_register() {
    void* memory =
        ::mmap(nullptr, sizeof(Register), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) vk::raise_os_error(errno, nb::none());
    auto* shared = static_cast<Register*>(memory);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&shared->lock, &attributes);
    pthread_mutexattr_destroy(&attributes);
    g_register = shared;
}

Ends::Ends(nb::handle writer)
    : local(text_hash(vk::str(writer.attr("get_extra_info")("sockname")))),
      peer(text_hash(vk::str(writer.attr("get_extra_info")("peername")))) {}

OutstandingChallenge::OutstandingChallenge(std::string_view random, const Ends& ends) {
    const Locked held;
    const std::int64_t now = monotonic_ns();
    for (const bool reclaim : {false, true}) {
        for (std::size_t i = 0; i < kSlots; ++i) {
            Slot& slot = g_register->slots[i];
            if (slot.pid != 0 && !(reclaim && leftover(slot, now))) continue;
            slot.pid = ::getpid();
            slot.since = now;
            slot.local = ends.local;
            slot.peer = ends.peer;
            std::memcpy(slot.fingerprint, random.data(), std::min(random.size(), kFingerprint));
            slot_ = static_cast<std::ptrdiff_t>(i);
            return;
        }
    }
    // Every place is taken by a live handshake: refusing this one is safer than sending a
    // challenge nobody could recognise coming back.
    vk::raise(authentication_error(), "too many handshakes under way to send a challenge");
}

OutstandingChallenge::~OutstandingChallenge() {
    if (slot_ < 0) return;
    const Locked held;
    Slot& slot = g_register->slots[slot_];
    // A forked child holds a copy of this object: only the process that registered frees it.
    if (slot.pid == ::getpid()) slot = Slot{};
}

bool challenge_outstanding(std::string_view random, const Ends& here) {
    const Locked held;
    for (const Slot& slot : g_register->slots) {
        if (slot.pid == 0 || !same_fingerprint(slot, random)) continue;
        if (slot.local != here.peer || slot.peer != here.local) return true;
    }
    return false;
}

}  // namespace tellvane

#pragma once
// Change notifications of the simulation: the watched state is reduced to a digest, and a wait polls it.
// Polling keeps them working across processes without any daemon; the digest functions make a poll of
// an unchanged registry or folder cheap.

#include "platform/Notify.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace platform::sim {

// FNV-1a, fed field by field (with a separator so that "ab"+"c" and "a"+"bc" differ).
class Digest {
public:
    void Add(std::string_view bytes);
    void Add(uint64_t value);
    uint64_t Value() const { return h_; }

private:
    uint64_t h_ = 1469598103934665603ull;
};

class PolledNotification : public ChangeNotification {
public:
    // `digest` computes the current state; `unchanged`, when given, answers cheaply that nothing at all
    // changed since its last call (a database change stamp).
    PolledNotification(std::function<uint64_t()> digest, std::function<bool()> unchanged = {});
    uint32_t Wait(uint32_t timeoutMs) override;
    bool Rearm() override;

private:
    bool Changed();

    std::function<uint64_t()> digest_;
    std::function<bool()> unchanged_;
    uint64_t baseline_ = 0;
    bool signalled_ = false;
};

} // namespace platform::sim

#pragma once

namespace vardune::tools {

// Base of classes that are neither copied nor moved (their address is handed out).
class DisableCopy {
protected:
    DisableCopy() = default;
    ~DisableCopy() = default;

public:
    DisableCopy(const DisableCopy&) = delete;
    DisableCopy& operator=(const DisableCopy&) = delete;
};

// Base of classes with a single owner: movable, not copyable.
class Unique {
protected:
    Unique() = default;
    ~Unique() = default;

public:
    Unique(Unique&&) noexcept = default;
    Unique& operator=(Unique&&) noexcept = default;
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
};

} // namespace vardune::tools

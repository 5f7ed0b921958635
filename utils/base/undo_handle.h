#pragma once

#include <utility>

namespace vardune::tools {

// A move-only handle of one thing that its owner undoes when the handle lets go: release(),
// destruction and assignment over a handle that holds something call (owner.*Undo)(key) once,
// and leave the handle empty. A default-made or moved-from handle is empty and its key is
// Key(). Only the owner (or a handle class derived for it) makes a handle that holds
// something; the owner must outlive every handle it hands out.
template <class Owner, class Key, void (Owner::*Undo)(const Key&) noexcept> class UndoHandle {
public:
    UndoHandle() noexcept = default;
    UndoHandle(UndoHandle&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr))
        , key_(std::exchange(other.key_, Key()))
    {
    }
    UndoHandle& operator=(UndoHandle&& other) noexcept
    {
        if (this != &other) {
            release();
            owner_ = std::exchange(other.owner_, nullptr);
            key_ = std::exchange(other.key_, Key());
        }
        return *this;
    }
    UndoHandle(const UndoHandle&) = delete;
    UndoHandle& operator=(const UndoHandle&) = delete;
    ~UndoHandle() { release(); }

    void release() noexcept
    {
        if (Owner* owner = std::exchange(owner_, nullptr)) {
            (owner->*Undo)(key_);
            key_ = Key();
        }
    }

    explicit operator bool() const noexcept { return owner_ != nullptr; }
    const Key& key() const noexcept { return key_; }

protected:
    friend Owner;
    UndoHandle(Owner& owner, Key key) noexcept
        : owner_(&owner)
        , key_(std::move(key))
    {
    }

private:
    Owner* owner_ = nullptr;
    Key key_ {};
};

} // namespace vardune::tools

/*
 * Keeps its elements in an array inside the object, with size_ telling how many leading slots
 * count as elements. resize is the only method that can raise size_, and it refuses to pass
 * Capacity before it changes anything. Indexing is unchecked, so callers must resize first and
 * stay below size().
 */
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <type_traits>

namespace vardune::tools {

// A vector with a fixed capacity held inline; no allocation.
template <class T, std::size_t Capacity> class StaticVector {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    StaticVector() noexcept = default;

    T* data() noexcept { return items_.data(); }
    const T* data() const noexcept { return items_.data(); }
    std::size_t size() const noexcept { return size_; }
    static constexpr std::size_t capacity() noexcept { return Capacity; }
    bool empty() const noexcept { return size_ == 0; }
    T& operator[](std::size_t index) noexcept { return items_[index]; }
    const T& operator[](std::size_t index) const noexcept { return items_[index]; }
    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + size_; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }

    // New elements are value-initialised.
    void resize(std::size_t size)
    {
        if (size > Capacity) {
            throw std::length_error("internal error: static vector capacity exceeded");
        }
        // Slots beyond size_ may still hold values from before a shrink or clear: after resize(3),
        // resize(1) and resize(3), slots 1 and 2 are reset here.
        for (std::size_t i = size_; i < size; ++i) {
            items_[i] = T {};
        }
        size_ = size;
    }

    void clear() noexcept { size_ = 0; }

private:
    std::array<T, Capacity> items_ {};
    std::size_t size_ = 0;
};

} // namespace vardune::tools

#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vardune::tools {

// A growable buffer of trivially copyable elements whose new elements are left
// uninitialised: a buffer about to be overwritten by a read need not be zeroed first.
// Move-only, because its contents are usually whole packets.
template <class T> class RawVector {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    RawVector() noexcept = default;
    explicit RawVector(std::span<const T> items) { append(items.data(), items.size()); }
    RawVector(RawVector&& other) noexcept
        : data_(std::move(other.data_))
        , size_(std::exchange(other.size_, 0))
        , capacity_(std::exchange(other.capacity_, 0))
    {
    }
    RawVector& operator=(RawVector&& other) noexcept
    {
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        return *this;
    }
    RawVector(const RawVector&) = delete;
    RawVector& operator=(const RawVector&) = delete;

    T* data() noexcept { return data_.get(); }
    const T* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    static constexpr std::size_t maxSize() noexcept
    {
        return std::numeric_limits<std::size_t>::max() / sizeof(T);
    }

    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + size_; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }
    T& operator[](std::size_t index) noexcept { return data_[index]; }
    const T& operator[](std::size_t index) const noexcept { return data_[index]; }
    operator std::span<T>() noexcept { return {data(), size_}; }
    operator std::span<const T>() const noexcept { return {data(), size_}; }

    // Allocates exactly `capacity` elements when that is more than there is room for now.
    void reserve(std::size_t capacity)
    {
        if (capacity <= capacity_) {
            return;
        }
        if (capacity > maxSize()) {
            throw std::length_error("data size exceeds representable size");
        }
        std::unique_ptr<T[]> grown(new T[capacity]);
        if (size_ != 0) {
            std::memcpy(grown.get(), data_.get(), size_ * sizeof(T));
        }
        data_ = std::move(grown);
        capacity_ = capacity;
    }

    // New elements are not initialised; growing past the capacity allocates exactly `size`.
    void resize(std::size_t size)
    {
        reserve(size);
        size_ = size;
    }

    // Grows the capacity to the larger of twice the old one and what is needed.
    void append(const T* items, std::size_t count)
    {
        if (count == 0) {
            return;
        }
        if (count > maxSize() - size_) {
            throw std::length_error("data size exceeds representable size");
        }
        const std::size_t needed = size_ + count;
        if (needed > capacity_) {
            const std::size_t doubled = capacity_ > maxSize() / 2 ? maxSize() : capacity_ * 2;
            reserve(std::max(doubled, needed));
        }
        std::memcpy(data_.get() + size_, items, count * sizeof(T));
        size_ = needed;
    }

    // Keeps the capacity.
    void clear() noexcept { size_ = 0; }

private:
    std::unique_ptr<T[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace vardune::tools

#pragma once
// Storage for key material that is wiped before its memory is given back.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace fernet {

// Zeroes n bytes at p in a way the compiler may not drop as dead stores
// (OPENSSL_cleanse), before memory that held a secret is given back.
void wipe_bytes(void* p, std::size_t n) noexcept;

namespace testing {
// Called with a buffer's bytes once wiped (as far as they were written), just
// before they are freed, so that a test can see what a release leaves
// behind. Unset outside tests.
inline void (*on_release)(const std::uint8_t* p, std::size_t n) = nullptr;
}  // namespace testing

// A fixed-size byte buffer for secrets. It cannot be copied, so a secret
// has exactly one home, and the destructor wipes it (wipe_bytes).
class SecureBuffer {
public:
    SecureBuffer() = default;
    // Zero-filled.
    explicit SecureBuffer(std::size_t size)
        : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size), used_(size) {}
    // Left uninitialised, for large buffers of which a small file uses a
    // part: a page is faulted in only once written, and on a virtual
    // machine every fault is dear. Such a buffer wipes on release as far as
    // it was ever handed out for writing (writable(), or all of it through
    // data()), so that whatever a write, or a read that failed half-way,
    // put there is covered without a call of its own to forget.
    static SecureBuffer uninitialised(std::size_t size) {
        SecureBuffer buffer;
        buffer.data_.reset(size ? new std::uint8_t[size] : nullptr);
        buffer.size_ = size;
        return buffer;
    }
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;
    SecureBuffer(SecureBuffer&& other) noexcept
        : data_(std::move(other.data_)), size_(other.size_), used_(other.used_) { other.size_ = other.used_ = 0; }
    SecureBuffer& operator=(SecureBuffer&& other) noexcept {
        if (this != &other) {
            wipe();
            data_ = std::move(other.data_);
            size_ = other.size_;
            used_ = other.used_;
            other.size_ = other.used_ = 0;
        }
        return *this;
    }
    ~SecureBuffer() { wipe(); }

    // The first n bytes (at most size()), to be written: from now on they
    // are wiped on release, whatever is or is not written into them.
    std::span<std::uint8_t> writable(std::size_t n) {
        if (n > size_) n = size_;
        if (n > used_) used_ = n;
        return {data_.get(), n};
    }
    // Writable as a whole: all of it is wiped on release. Where only a
    // part is written, writable() spares the rest its page faults.
    std::uint8_t* data() {
        used_ = size_;
        return data_.get();
    }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

    // Keeps the first `size` bytes; the dropped tail is wiped.
    void shrink(std::size_t size) {
        if (size < size_) {
            if (used_ > size) wipe_bytes(data_.get() + size, used_ - size);
            size_ = size;
            if (used_ > size) used_ = size;
        }
    }

private:
    void wipe() {
        if (!data_) return;
        wipe_bytes(data_.get(), used_);
        if (testing::on_release) testing::on_release(data_.get(), used_);
    }
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t used_ = 0;  // how far wipe() goes
};

// An allocator that wipes what it gives back, for containers of secrets
// that grow (a decrypted plaintext in memory): every buffer a vector lets
// go of on the way, and the last one, is wiped before it is freed.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        wipe_bytes(p, n * sizeof(T));
        if (testing::on_release) testing::on_release(reinterpret_cast<const std::uint8_t*>(p), n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const { return true; }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace fernet

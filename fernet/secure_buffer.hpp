#pragma once
// Storage for key material that is wiped before its memory is given back.

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace fernet {

// A fixed-size byte buffer for secrets. It cannot be copied, so a secret
// has exactly one home, and the destructor wipes it with OPENSSL_cleanse,
// which the compiler may not optimise away.
class SecureBuffer {
public:
    SecureBuffer() = default;
    explicit SecureBuffer(std::size_t size)
        : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}
    SecureBuffer(const SecureBuffer&) = delete;
    SecureBuffer& operator=(const SecureBuffer&) = delete;
    SecureBuffer(SecureBuffer&& other) noexcept
        : data_(std::move(other.data_)), size_(other.size_) { other.size_ = 0; }
    SecureBuffer& operator=(SecureBuffer&& other) noexcept {
        if (this != &other) {
            wipe();
            data_ = std::move(other.data_);
            size_ = other.size_;
            other.size_ = 0;
        }
        return *this;
    }
    ~SecureBuffer() { wipe(); }

    std::uint8_t* data() { return data_.get(); }
    const std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

    // Keeps the first `size` bytes; the dropped tail is wiped.
    void shrink(std::size_t size) {
        if (size < size_) {
            OPENSSL_cleanse(data_.get() + size, size_ - size);
            size_ = size;
        }
    }

private:
    void wipe() {
        if (data_) OPENSSL_cleanse(data_.get(), size_);
    }
    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
};

}  // namespace fernet

#include "Server/Core/Model/FileResourceHash.h"
#include "Server/Foundation/FileDescriptor.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Ombrik::Talveen::Model {

namespace {

constexpr std::uint64_t wholeFileLimit = 0x50000;
constexpr std::uint64_t blockSize = 65536;

// OpenSSL's SHA-1 uses the processor's SHA instructions where it has them: a small file is
// hashed whole when it is first listed.
struct DigestDeleter
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Feeds length bytes at offset; false when the file gives fewer.
bool feed(int fd, std::uint64_t offset, std::uint64_t length, std::vector<char>& buffer, EVP_MD_CTX* digest)
{
    buffer.resize(length);
    std::uint64_t done = 0;
    while (done < length)
    {
        ssize_t n = ::pread(fd, buffer.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::uint64_t>(n);
    }
    return EVP_DigestUpdate(digest, buffer.data(), length) == 1;
}

} // namespace

Foundation::String fileResourceHash(const Foundation::String& path)
{
    // Only regular files: opening a named pipe or a device for reading can block for ever.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return Foundation::String();
    // O_NONBLOCK keeps the open from blocking should the path be swapped for a pipe after the
    // check; it has no effect on reads of a regular file.
    Foundation::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode))
        return Foundation::String();

    const auto size = static_cast<std::uint64_t>(status.st_size);
    const Digest context(EVP_MD_CTX_new());
    EVP_MD_CTX* digest = context.get();
    if (!digest || EVP_DigestInit_ex(digest, EVP_sha1(), nullptr) != 1)
        return Foundation::String();
    unsigned char sizeBytes[8];
    for (int i = 0; i < 8; ++i)
        sizeBytes[i] = static_cast<unsigned char>(size >> (8 * i));
    if (EVP_DigestUpdate(digest, sizeBytes, sizeof sizeBytes) != 1)
        return Foundation::String();

    std::vector<char> buffer;
    if (size < wholeFileLimit)
    {
        if (!feed(file.fd, 0, size, buffer, digest))
            return Foundation::String();
    }
    else
    {
        const std::uint64_t step = size / 5;
        for (std::uint64_t k = 0; k < 5; ++k)
        {
            if (!feed(file.fd, k * step, blockSize, buffer, digest))
                return Foundation::String();
        }
        const std::uint64_t tail = step > blockSize ? std::min(step - blockSize, blockSize) : 0;
        if (tail > 0 && !feed(file.fd, size - tail, tail, buffer, digest))
            return Foundation::String();
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest, value, &length) != 1)
        return Foundation::String();
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i)
    {
        hex += digits[value[i] >> 4];
        hex += digits[value[i] & 15];
    }
    return Foundation::String(hex);
}

} // namespace Ombrik::Talveen::Model

/*
 * Hashes a file by running a small Python script through the shell.
 */
#include "tests/support/ReferenceResourceHash.h"

#include "tests/support/CommandOutput.h"

namespace Ombrik::TestSupport {

namespace {

// At 0x50000 bytes (5 * 65536) the five blocks just cover the file and tail is 0. With 1000000
// bytes, step is 200000: blocks start at 0, 200000, 400000, 600000 and 800000, and the tail is the
// last 65536 bytes, from 934464.
const char* referenceScript = R"(import hashlib, os, struct, sys
path = sys.argv[1]
size = os.path.getsize(path)
h = hashlib.sha1(struct.pack('<Q', size))
with open(path, 'rb') as f:
    if size < 0x50000:
        h.update(f.read())
    else:
        step = size // 5
        for k in range(5):
            f.seek(k * step)
            h.update(f.read(65536))
        tail = min(step - 65536, 65536)
        if tail > 0:
            f.seek(size - tail)
            h.update(f.read(tail))
sys.stdout.write(h.hexdigest())
)";

// The script in single quotes for the shell: every ' becomes '\''.
std::string quoted(const std::string& text)
{
    // The shell takes everything else between single quotes literally, newlines included, so a
    // quote alone has to be closed, escaped and reopened.
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

std::string referenceResourceHash(const std::string& path)
{
    return commandOutput("/usr/bin/python3 -c " + quoted(referenceScript) + " " + quoted(path));
}

} // namespace Ombrik::TestSupport

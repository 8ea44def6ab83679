#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/String.h"

namespace Ombrik::Foundation {

// A folder remembered as bookmark data (the path as chosen, ";", its canonical form) and a
// path kept beside it for when the data yields none. The canonical form names the folder
// without the symbolic links and bind mounts it was reached through, so it can be found
// again after those change.
class Bookmark
{
public:
    Bookmark(const Buffer& data, const String& path);

    static Bookmark fromPath(const String& path, const String& rememberedPath);

    // Bookmark text of other platforms is not interpreted: the data stays empty.
    static Bookmark fromData(const String& bookmarkText, const String& rememberedPath);

    // The canonical half (canonical true) or the chosen half of the data; the whole data when
    // it holds no ';'; the remembered path when that is empty. A folder whose path holds ';'
    // resolves to its own path.
    String resolvedPath(bool canonical) const;

    const Buffer& data() const { return _data; }
    const String& rememberedPath() const { return _path; }

    static String canonicalPath(const String& path);

private:
    Buffer _data;
    String _path;
};

} // namespace Ombrik::Foundation

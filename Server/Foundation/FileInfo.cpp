/*
 * Builds the default entry description, reading the clock just once.
 */
#include "Server/Foundation/FileInfo.h"

namespace Ombrik::Foundation {

FileInfo::FileInfo() : m_modified(m_created), m_accessed(m_created) {}

} // namespace Ombrik::Foundation

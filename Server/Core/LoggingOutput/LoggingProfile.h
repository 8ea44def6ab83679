#pragma once

#include "Server/Core/Logging/Message.h"
#include "Server/Foundation/Map.h"
#include "Server/Foundation/RefCountedObject.h"
#include "Server/Foundation/String.h"
#include "Server/Foundation/Vector.h"

namespace Ombrik::Talveen::Logging {

class Category;

// One configured output: a threshold, per-category thresholds (a category inherits the
// nearest ancestor's) and filters on the context tag. Messages that pass reach processMessage.
class LoggingProfile : public Foundation::RefCountedObject
{
public:
    explicit LoggingProfile(const Foundation::String& name);

    // The filter; calls processMessage for a message that passes.
    void log(const Category* category, const Message& message);

    const Foundation::String& name() const { return m_name; }
    const Foundation::String& description() const { return m_description; }
    bool isSlow() const { return m_slow; }
    bool isEnabled() const { return m_enabled; }
    bool isSimple() const { return m_simple; }
    int threshold() const { return m_threshold; }

    void setDescription(const Foundation::String& description) { m_description = description; }
    void setSlow(bool slow) { m_slow = slow; }
    void setEnabled(bool enabled) { m_enabled = enabled; }
    void setSimple(bool simple) { m_simple = simple; }
    void setThreshold(int threshold) { m_threshold = threshold; }
    // The name is lower-cased (ASCII letters); an existing entry is replaced.
    void setCategoryThreshold(const Foundation::String& category, int threshold);
    void setAllowedTags(const Foundation::Vector<Foundation::String>& tags) { m_allowedTags = tags; }
    void setForbiddenTags(const Foundation::Vector<Foundation::String>& tags) { m_forbiddenTags = tags; }

protected:
    virtual void processMessage(const Category* category, const Message& message) = 0;

private:
    const Foundation::String m_name;
    Foundation::String m_description;
    bool m_slow = false;
    bool m_enabled = false;
    bool m_simple = false;
    int m_threshold = 0;
    Foundation::Map<Foundation::String, int> m_categoryThresholds;
    Foundation::Vector<Foundation::String> m_allowedTags;
    Foundation::Vector<Foundation::String> m_forbiddenTags;
};

} // namespace Ombrik::Talveen::Logging

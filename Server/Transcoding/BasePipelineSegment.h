#pragma once

#include "Server/Core/Logging/Logging.h"
#include "Server/Foundation/List.h"
#include "Server/Foundation/RefCountedObjectWithDeleteEvent.h"
#include "Server/Foundation/String.h"

#include <gst/gst.h>

#include <mutex>

namespace Ombrik::Talveen::Transcoding {

/// A group of elements inside one parent bin (normally the pipeline): creates them by factory
/// name, links them with logged diagnostics and takes them out again. The segment holds a
/// reference on the parent and one on each of its elements.
///
/// The last release unlinks and removes the elements (through the virtual slots, so that a
/// subclass's own unlinking runs while its fields still exist) before the object is deleted.
class BasePipelineSegment : public virtual Foundation::RefCountedObjectWithDeleteEvent
{
public:
    OMBRIK_DECLARE_LOGGER_WITH_CONTEXT();

    explicit BasePipelineSegment(GstBin* parent);

    /// Adds the element to the segment and the parent bin, and brings it to the parent's state;
    /// calls elementAdded unless silent.
    virtual void addElement(GstElement* element, bool silent = false);
    virtual void elementAdded(GstElement* element);
    virtual void unlinkElements();
    /// Takes one element of the segment out of its bin and sets it to NULL; others are left alone.
    virtual void removeElement(GstElement* element);
    /// Takes every element out of its bin, then sets them to NULL and drops them.
    virtual void removeAllElements();

    /// A new element of the factory, not yet added; null (logged) when it cannot be made.
    GstElement* createElement(const Foundation::String& factoryName);
    /// Links the elements; a failure is logged and, with postError, posted on the bus.
    bool linkElements(GstElement* source, GstElement* sink, bool postError);
    bool linkPads(GstPad* source, GstPad* sink, bool postError);
    /// Posts an error message made from the error (taken) on the parent bin's bus.
    void postError(GError* error);

    /// The parent bin's logging group; empty without a parent.
    Logging::LoggingContext loggingContext() const;

    GstBin* getParent() const { return parent; }
    const Foundation::List<GstElement*>& getElements() const { return elements; }

protected:
    ~BasePipelineSegment() override;
    void deleteThis() override;

    std::recursive_mutex lock;
    GstBin* parent;
    Foundation::List<GstElement*> elements;
};

} // namespace Ombrik::Talveen::Transcoding

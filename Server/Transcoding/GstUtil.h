#pragma once

#include "Server/Foundation/Buffer.h"
#include "Server/Foundation/String.h"

#include <gst/gst.h>

namespace Ombrik::Talveen::Transcoding {

// Helpers that every GStreamer-facing part of the server shares. They take GStreamer objects
// without changing their reference counts unless said otherwise.

// Caps

Foundation::String capsToString(const GstCaps* caps);
// Short form for logs and media information: type annotations dropped, common field names
// abbreviated, "codec_data" and "streamheader" shown as "buffer" at the end.
Foundation::String describeCaps(const GstCaps* caps);
// describeCaps of the pad's current caps, else of what a caps query answers; "no caps" without.
Foundation::String describePadCaps(GstPad* pad);
// The media type of the first structure; empty for null or empty caps.
Foundation::String getCapsName(const GstCaps* caps);
bool isAudioCapsName(const Foundation::String& mediaType);
bool isAudioCaps(const GstCaps* caps);
// "video/..." and "image/jpeg", but no subtitle media type.
bool isVideoCapsName(const Foundation::String& mediaType);
bool isVideoCaps(const GstCaps* caps);
// A copy of "video/x-h264" caps with "num-ref-frames", "level" and "profile" taken from the
// sequence parameter sets of its avcC "codec_data"; the caller releases it. Never fails:
// what cannot be read is left out.
GstCaps* h264NumRefFrames(const GstCaps* caps);

// Pads

// The target of a ghost pad (null without one), else the pad itself; a new reference.
GstPad* resolveGhostPad(GstPad* pad);
// The name of the demuxer source pad the pad's data comes from; empty without a demuxer
// upstream. Computed once per pad and kept until the pad is finalised.
Foundation::String getPadStreamName(GstPad* pad);
// The nearest element upstream of the pad made by a decoder factory (no new reference), or null.
GstElement* findDecoderFactory(GstPad* pad);
// Requests a "sink_%u" pad of the element; requestPad receives it and internalPad the first
// pad of its internal links (new references; null when there are none).
void requestSinkPad(GstElement* element, GstPad** requestPad, GstPad** internalPad);
// The element owning the pad, through a ghost pad's target; a new reference or null.
GstElement* owningElement(GstPad* pad);

// Element factories and elements

bool isDecoderFactory(GstElementFactory* factory);
bool isDemuxerFactory(GstElement* element);
bool isHardwareDecoderFactory(GstElementFactory* factory);
// A new AC-3 encoder ("vlcaudioencoder_ac3", else "avenc_ac3"), or null.
GstElement* createAc3Encoder();
bool isAc3EncoderAvailable();
// Sets the object's property of each field's name, in field order; text values are parsed
// into the property's type (so an enumeration can be given by its nick).
void applyStructureAsProperties(const GstStructure* structure, GObject* object);

// Codecs and buffers

// GStreamer's description of the codec; empty when it has none.
Foundation::String getCodecDescription(const GstCaps* caps);
// The short codec name shown to users.
Foundation::String getShortCodecName(const Foundation::String& description);
Foundation::Buffer bufferFromGstBuffer(GstBuffer* buffer);

// Main loop and callbacks

// Waits until the default main loop has run a zero-delay timeout, so that whatever it was
// dispatching is past. Returns at once when no loop runs (nothing is in progress); false only
// when the loop runs but did not answer within the given time.
bool waitForMainLoopPass(long milliseconds);
// The text of the exception in flight, for logs; called inside a catch block only.
Foundation::String currentExceptionText();

} // namespace Ombrik::Talveen::Transcoding

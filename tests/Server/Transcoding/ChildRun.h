#pragma once

#include "tests/support/CommandOutput.h"
#include "tests/support/Sanitizers.h"

#include <gtest/gtest.h>

#include <gst/gst.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

// Tests that need a GStreamer of their own (a registry that ranks decoders out, the leak
// tracer) run this program again for one child test, in a fresh registry.
namespace TranscodingTests {

// Whether this program is such a child run, marked by the environment variable marker.
inline bool inChild(const char* marker)
{
    return std::getenv(marker) != nullptr;
}

// Runs this program again with the environment (shell assignments) and marker set, for the
// tests the gtest filter names, in a registry of its own; everything the child wrote. A
// sanitizer's report in it fails the calling test, whether or not the child's tests passed.
inline std::string runChild(const char* marker, const std::string& environment, const std::string& filter)
{
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
        return "no /proc/self/exe";
    char pattern[] = "/tmp/child-registry-XXXXXX";
    if (!::mkdtemp(pattern))
        return "no temporary folder";
    const std::string folder = pattern;
    const std::string output = Ombrik::TestSupport::commandOutput("GST_REGISTRY=" + folder + "/registry.bin " + environment + " " +
                                                                  marker + "=1 '" + self + "' --gtest_filter='" + filter + "' 2>&1");
    std::filesystem::remove_all(folder);
    const std::string report = Ombrik::TestSupport::sanitizerReport(output);
    if (!report.empty())
        ADD_FAILURE() << "the child " << filter << " carries a sanitizer report:\n" << report;
    return output;
}

// The pipelines alive as GStreamer's leak tracer counts them; -1 without the tracer.
//
// GStreamer 1.22's "get-live-objects" puts each live object into its report without a
// reference of its own, and freeing the report drops one: every call would steal a reference
// from every live pipeline, which then dies under its owner. The objects are taken out of the
// report untouched before it is freed.
inline int livePipelines()
{
    int count = -1;
    GList* tracers = gst_tracing_get_active_tracers();
    for (GList* item = tracers; item; item = item->next)
    {
        if (std::string(G_OBJECT_TYPE_NAME(item->data)) != "GstLeaksTracer")
            continue;
        GstStructure* live = nullptr;
        g_signal_emit_by_name(item->data, "get-live-objects", &live);
        const GValue* list = live ? gst_structure_get_value(live, "live-objects-list") : nullptr;
        count = list ? static_cast<int>(gst_value_list_get_size(list)) : 0;
        for (int i = 0; i < count; ++i)
        {
            const GValue* entry = gst_value_list_get_value(list, static_cast<guint>(i));
            const GstStructure* alive = GST_VALUE_HOLDS_STRUCTURE(entry) ? gst_value_get_structure(entry) : nullptr;
            auto* object = alive ? const_cast<GValue*>(gst_structure_get_value(alive, "object")) : nullptr;
            if (object && G_VALUE_HOLDS_OBJECT(object))
                object->data[0].v_pointer = nullptr;
        }
        if (live)
            gst_structure_free(live);
    }
    g_list_free_full(tracers, gst_object_unref);
    return count;
}

} // namespace TranscodingTests

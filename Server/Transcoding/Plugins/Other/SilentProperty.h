#pragma once

#include <gst/gst.h>

// The "silent" property of the stream fixers: a gboolean member of the instance, property id 1.
// install sets the class's set_property and get_property; an element with more properties
// writes its own.
template <typename Instance, gboolean Instance::*Member>
struct SilentProperty
{
    static constexpr guint id = 1;

    static void set(GObject* object, guint property, const GValue* value, GParamSpec* pspec)
    {
        if (property == id)
            reinterpret_cast<Instance*>(object)->*Member = g_value_get_boolean(value);
        else
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property, pspec);
    }

    static void get(GObject* object, guint property, GValue* value, GParamSpec* pspec)
    {
        if (property == id)
            g_value_set_boolean(value, reinterpret_cast<Instance*>(object)->*Member);
        else
            G_OBJECT_WARN_INVALID_PROPERTY_ID(object, property, pspec);
    }

    static void install(GObjectClass* klass)
    {
        klass->set_property = set;
        klass->get_property = get;
        g_object_class_install_property(klass, id,
            g_param_spec_boolean("silent", "Silent", "Whether the element shouldn't log anything", FALSE,
                static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT | G_PARAM_STATIC_STRINGS)));
    }
};

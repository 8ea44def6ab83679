#pragma once

#include <glib.h>

// Reading of an AVCDecoderConfigurationRecord ("codec_data" of length-prefixed H.264), shared by
// the elements that take such streams.

// Index of the byte that holds lengthSizeMinusOne, or -1. A record of version 1 has it at a
// fixed place; the scan for a byte with the six reserved bits set is kept for other records,
// where the constraint flags could match first.
inline gssize h264_codec_data_length_byte(const guint8* data, gsize size)
{
    if (size >= 7 && data[0] == 1)
        return 4;
    for (gsize i = 0; i < size; ++i) {
        if (data[i] >= 252)
            return gssize(i);
    }
    return -1;
}

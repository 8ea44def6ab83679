/* A libvlc that reports the version it was built with and counts its releases. */
static int vlc_standin_handle;
static int vlc_standin_releases;

void* libvlc_new(int argc, const char* const* argv)
{
    (void)argc;
    (void)argv;
    return &vlc_standin_handle;
}

void libvlc_release(void* instance)
{
    (void)instance;
    ++vlc_standin_releases;
}

const char* libvlc_get_version(void)
{
    return VLC_STANDIN_VERSION;
}

int vlc_standin_release_count(void)
{
    return vlc_standin_releases;
}

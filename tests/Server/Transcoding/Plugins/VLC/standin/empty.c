/* A shared object without any symbol of libvlc or libvlccore. */
typedef int vlc_standin_empty;

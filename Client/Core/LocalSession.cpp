/*
 * Sets up one HTTP connection, plain or TLS, whose body is read through the session's own buffer.
 * Opening first duplicates the socket's descriptor and starts an optional watchdog thread, then
 * connects, shakes hands and builds the session that the read methods use through a second
 * pointer. Aborting works on the duplicate alone, so it needs neither session nor reader and can
 * come from another thread while a read blocks. The mutex guards the abort flag, the watching flag
 * and the handle while the connection is in use; an abort is permanent, so each connection needs a
 * new object.
 */
#include "Client/Core/LocalSession.h"

#include "Server/Core/Settings/InfoUtil.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <unistd.h>

namespace Ombrik::Talveen::Networking {

// Gives the session's buffered reads to LocalSession.
class LocalSession::Reader
{
public:
    virtual ~Reader() = default;
    virtual int readSome(char* buffer, std::streamsize length) = 0;
    virtual int nextByte() = 0;
};

namespace {

// Poco keeps read, get and attachSocket protected in its sessions. Deriving makes them reachable,
// and the template does so for the plain and the TLS session alike.
template <class Session>
class ReadingSession : public Session, public LocalSession::Reader
{
public:
    using Session::Session;
    int readSome(char* buffer, std::streamsize length) override { return Session::read(buffer, length); }
    int nextByte() override { return Session::get(); }
    void attach(const Poco::Net::StreamSocket& socket) { Session::attachSocket(socket); }
};

// OpenSSL runs this when the SSL_CTX is destroyed, which ties the certificate's life to the
// context. A slot that was never filled arrives as null, which X509_free accepts.
void freePinnedCertificate(void*, void* certificate, CRYPTO_EX_DATA*, int, long, void*)
{
    X509_free(static_cast<X509*>(certificate));
}

int pinnedCertificateIndex()
{
    // A function-local static reserves the slot once per process, even with several threads;
    // asking for one on each connection would add slots without end.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freePinnedCertificate);
    return index;
}

// Replaces the chain verification: the peer's leaf certificate must be the pinned one.
int verifyPinnedCertificate(X509_STORE_CTX* store, void* pinned)
{
    X509* presented = X509_STORE_CTX_get0_cert(store);
    if (presented && pinned && X509_cmp(presented, static_cast<X509*>(pinned)) == 0)
    {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    // Returning 0 makes the handshake fail, because the context below verifies its peer. A missing
    // certificate on either side ends here too.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// The first certificate of the server's certificate file, which InfoUtil makes when missing.
X509* ownCertificate()
{
    Foundation::String certificatePath;
    Foundation::String keyPath;
    if (!Core::InfoUtil::instance().certificatePaths(certificatePath, keyPath))
        throw Poco::Net::SSLContextException("The server certificate is not available");
    BIO* file = BIO_new_file(certificatePath.c_str(), "rb");
    if (!file)
        throw Poco::Net::SSLContextException("Cannot open the server certificate", certificatePath.str());
    X509* certificate = PEM_read_bio_X509(file, nullptr, nullptr, nullptr);
    // Released before the result is tested, so that the failing path frees it as well.
    BIO_free(file);
    if (!certificate)
        throw Poco::Net::SSLContextException("Cannot read the server certificate", certificatePath.str());
    return certificate;
}

Poco::Net::Context::Ptr pinnedClientContext()
{
    // The caller owns this certificate until the context takes it over, hence the release in the
    // catch block. It is read anew for each secure connection.
    X509* pinned = ownCertificate();
    Poco::Net::Context::Ptr context;
    try
    {
        context = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                         Poco::Net::Context::VERIFY_RELAXED, 9, false,
                                         "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH");
    }
    catch (...)
    {
        X509_free(pinned);
        throw;
    }
    SSL_CTX* ssl = context->sslContext();
    // From here the context frees the certificate. The verify callback gets the same bare pointer,
    // which therefore stays valid as long as the SSL_CTX.
    SSL_CTX_set_ex_data(ssl, pinnedCertificateIndex(), pinned);
    SSL_CTX_set_cert_verify_callback(ssl, verifyPinnedCertificate, pinned);
    // The pin stands for the host name: loopback peers are not matched by name anyway.
    context->enableExtendedCertificateVerification(false);
    return context;
}

} // namespace

LocalSession::LocalSession() = default;

LocalSession::~LocalSession()
{
    // The watchdog uses this object and the duplicate handle, so it must have ended before either
    // goes away.
    stopWatching();
    session.reset();
    if (shutdownHandle >= 0)
        ::close(shutdownHandle);
}

void LocalSession::open(const std::string& host, Poco::UInt16 port, bool secure, const Poco::Timespan& timeout,
                        std::optional<Poco::Timestamp> deadline)
{
    const Poco::Net::SocketAddress address(host, port);
    // Created with the address family, the socket has a descriptor before it connects, so there is
    // something to duplicate.
    Poco::Net::StreamSocket socket(address.family());
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (abortRequested)
            throw Poco::Net::ConnectionAbortedException("The connection was aborted");
        shutdownHandle = ::dup(socket.impl()->sockfd());
        if (shutdownHandle < 0)
            throw Poco::IOException("Cannot duplicate the socket");
        if (deadline)
        {
            // Set before the lock is released: the new thread first takes the mutex and would
            // return at once if it found false.
            watching = true;
            watchdog = std::thread([this, at = *deadline] { watch(at); });
        }
    }
    socket.connect(address, timeout);
    {
        // An abort that came before the connection existed had nothing to shut down.
        std::lock_guard<std::mutex> lock(mutex);
        if (abortRequested)
            throw Poco::Net::ConnectionAbortedException("The connection was aborted");
    }
    // Set before the TLS branch, because the handshake already runs over this socket.
    socket.setReceiveTimeout(timeout);
    socket.setSendTimeout(timeout);
    if (secure)
    {
        Poco::Net::Context::Ptr context = pinnedClientContext();
        Poco::Net::SecureStreamSocket secureSocket = Poco::Net::SecureStreamSocket::attach(socket, context);
        // Made without a host, so that it never reconnects by itself, and given the connection.
        auto created = std::make_unique<ReadingSession<Poco::Net::HTTPSClientSession>>(context);
        created->attach(secureSocket);
        // Taken before the move empties the pointer. It refers to the object that session owns and
        // is valid only as long as that one.
        reader = created.get();
        session = std::move(created);
    }
    else
    {
        auto created = std::make_unique<ReadingSession<Poco::Net::HTTPClientSession>>(socket);
        reader = created.get();
        session = std::move(created);
    }
    session->setTimeout(timeout, timeout, timeout);
}

void LocalSession::clearDeadline()
{
    stopWatching();
}

Poco::Net::HTTPClientSession& LocalSession::http()
{
    if (!session)
        throw Poco::IllegalStateException("The session is not open");
    return *session;
}

int LocalSession::read(char* buffer, int length)
{
    if (!reader)
        throw Poco::IllegalStateException("The session is not open");
    return reader->readSome(buffer, length);
}

int LocalSession::readByte()
{
    if (!reader)
        throw Poco::IllegalStateException("The session is not open");
    const int byte = reader->nextByte();
    // A signed char can arrive negative; the mask maps it to its byte value, for example -23 to
    // 233.
    return byte == std::char_traits<char>::eof() ? -1 : byte & 0xFF;
}

void LocalSession::abort()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (abortRequested)
        return;
    // Recorded even when no handle exists yet, so that a later open throws instead of connecting.
    abortRequested = true;
    if (shutdownHandle >= 0)
        ::shutdown(shutdownHandle, SHUT_RDWR);
}

bool LocalSession::aborted() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return abortRequested;
}

void LocalSession::watch(Poco::Timestamp deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        // Checked again after each wake-up, since a wait can end early without cause. A deadline
        // already past gives left <= 0 and aborts without waiting.
        if (!watching)
            return;
        const Poco::Timestamp::TimeDiff left = deadline - Poco::Timestamp();
        if (left <= 0)
            break;
        deadlineChanged.wait_for(lock, std::chrono::microseconds(left));
    }
    // abort takes the same mutex, which is not recursive, so keeping it would deadlock.
    lock.unlock();
    abort();
}

void LocalSession::stopWatching()
{
    {
        // Changing the flag under the mutex keeps watch from missing the change between its check
        // and its wait. The lock ends before the join, because watch needs it to leave.
        std::lock_guard<std::mutex> lock(mutex);
        watching = false;
    }
    deadlineChanged.notify_all();
    // Without a deadline, or after an earlier call, there is no thread to join, so repeated calls
    // do nothing. A thread cannot join itself.
    if (watchdog.joinable() && watchdog.get_id() != std::this_thread::get_id())
        watchdog.join();
}

} // namespace Ombrik::Talveen::Networking

#pragma once

#include "Server/Foundation/ExceptionNotifierRegistrar.h"

#include <Poco/Exception.h>

#include <string>
#include <typeinfo>

// The pattern of the system's own exception classes. Each constructor runs its base's and
// then, as its last step, notifies the registrar with itself; one object is thus notified
// once per level below Poco::Exception. Poco's own classes cannot notify from their
// constructors, so the first own level also notifies once for each Poco level it derives
// from.
//
//   OMBRIK_DECLARE_EXCEPTION(MyException, Poco::RuntimeException)          // in the header
//   OMBRIK_IMPLEMENT_EXCEPTION(MyException, Poco::RuntimeException, "MyException") // in a .cpp

namespace Ombrik::Foundation {

// Own exception classes carry this marker (a static constant, no field).
template <class T>
concept OwnException = requires { T::isOwnExceptionClass; };

// Notifies the registrar once per level of the Poco class below Poco::Exception.
void notifyPocoExceptionLevels(const Poco::Exception& exception, const std::type_info& pocoClass);

// Records a class as own: its constructors notify, so throwing it needs no further notice.
void registerOwnExceptionClass(const std::type_info& ownClass);
bool isOwnExceptionClass(const std::type_info& type);

// The number of levels between the class and Poco::Exception (Poco::Exception itself: 0).
int exceptionLevelsBelowPocoException(const std::type_info& type);

// Notification of an exception that is being thrown: an object of a Poco class is notified
// once per level; an object of an own class was notified when it was constructed.
void notifyThrownException(const Poco::Exception& exception, const std::type_info& thrownType);

// The throw hook's entry: notifies the object being thrown when it is a Poco::Exception.
void notifyThrownObject(void* object, const std::type_info& type);

// The notification at the end of an own class's constructor.
template <class Class, class Base>
void notifyOwnExceptionConstructed(const Class& exception)
{
    static const bool registered = (registerOwnExceptionClass(typeid(Class)), true);
    (void)registered;
    if constexpr (!OwnException<Base>) {
        notifyPocoExceptionLevels(exception, typeid(Base));
    }
    Poco::ExceptionNotifierRegistrar::instance().notify(exception);
}

} // namespace Ombrik::Foundation

#define OMBRIK_DECLARE_EXCEPTION(CLS, BASE) \
    class CLS : public BASE \
    { \
    public: \
        static constexpr bool isOwnExceptionClass = true; \
        CLS(int code = 0); \
        CLS(const std::string& msg, int code = 0); \
        CLS(const std::string& msg, const std::string& arg, int code = 0); \
        CLS(const std::string& msg, const Poco::Exception& nested, int code = 0); \
        CLS(const CLS& other); \
        ~CLS() noexcept override; \
        CLS& operator=(const CLS& other); \
        const char* name() const noexcept override; \
        const char* className() const noexcept override; \
        Poco::Exception* clone() const override; \
        void rethrow() const override; \
    };

#define OMBRIK_IMPLEMENT_EXCEPTION(CLS, BASE, NAME) \
    CLS::CLS(int code) : BASE(code) \
    { \
        ::Ombrik::Foundation::notifyOwnExceptionConstructed<CLS, BASE>(*this); \
    } \
    CLS::CLS(const std::string& msg, int code) : BASE(msg, code) \
    { \
        ::Ombrik::Foundation::notifyOwnExceptionConstructed<CLS, BASE>(*this); \
    } \
    CLS::CLS(const std::string& msg, const std::string& arg, int code) : BASE(msg, arg, code) \
    { \
        ::Ombrik::Foundation::notifyOwnExceptionConstructed<CLS, BASE>(*this); \
    } \
    CLS::CLS(const std::string& msg, const Poco::Exception& nested, int code) : BASE(msg, nested, code) \
    { \
        ::Ombrik::Foundation::notifyOwnExceptionConstructed<CLS, BASE>(*this); \
    } \
    CLS::CLS(const CLS& other) : BASE(other) \
    { \
        ::Ombrik::Foundation::notifyOwnExceptionConstructed<CLS, BASE>(*this); \
    } \
    CLS::~CLS() noexcept {} \
    CLS& CLS::operator=(const CLS& other) \
    { \
        BASE::operator=(other); \
        return *this; \
    } \
    const char* CLS::name() const noexcept \
    { \
        return NAME; \
    } \
    const char* CLS::className() const noexcept \
    { \
        return typeid(*this).name(); \
    } \
    Poco::Exception* CLS::clone() const \
    { \
        return new CLS(*this); \
    } \
    void CLS::rethrow() const \
    { \
        throw *this; \
    }

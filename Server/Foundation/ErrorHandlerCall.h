#pragma once

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>

#include <exception>

namespace Ombrik::Foundation {

// Calls body; whatever it throws goes to Poco's process-wide ErrorHandler instead of
// unwinding further. For loops that must go on after one task of theirs failed.
template <class Body>
void callReportingErrors(Body&& body)
{
    try {
        body();
    } catch (const Poco::Exception& exception) {
        Poco::ErrorHandler::handle(exception);
    } catch (const std::exception& exception) {
        Poco::ErrorHandler::handle(exception);
    } catch (...) {
        Poco::ErrorHandler::handle();
    }
}

} // namespace Ombrik::Foundation

#pragma once
// The tool's failure hierarchy. Every failure the tool reports is one of these; the report
// line shows ClassName() and Message() exactly as they are.
#include <exception>
#include <string>
#include <utility>

namespace dbrefresh {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  // Short name of the most derived class, as the report line prints it.
  virtual const char* ClassName() const noexcept { return "Exception"; }
  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

#define DBREFRESH_EXCEPTION_CLASS(Name, Parent)                       \
  class Name : public Parent {                                        \
   public:                                                            \
    using Parent::Parent;                                             \
    const char* ClassName() const noexcept override { return #Name; } \
  }

// Memory.
DBREFRESH_EXCEPTION_CLASS(EOutOfMemory, Exception);

// Arguments, paths and files.
DBREFRESH_EXCEPTION_CLASS(EArgumentException, Exception);
DBREFRESH_EXCEPTION_CLASS(EPathTooLongException, Exception);
DBREFRESH_EXCEPTION_CLASS(ENotSupportedException, Exception);
DBREFRESH_EXCEPTION_CLASS(EDirectoryNotFoundException, Exception);
DBREFRESH_EXCEPTION_CLASS(EInOutError, Exception);
DBREFRESH_EXCEPTION_CLASS(EStreamError, Exception);
DBREFRESH_EXCEPTION_CLASS(EFilerError, EStreamError);
DBREFRESH_EXCEPTION_CLASS(EWriteError, EFilerError);

// Text.
DBREFRESH_EXCEPTION_CLASS(EEncodingError, Exception);
DBREFRESH_EXCEPTION_CLASS(EZLibError, Exception);
DBREFRESH_EXCEPTION_CLASS(EZDecompressionError, EZLibError);

// Network.
DBREFRESH_EXCEPTION_CLASS(ENetException, Exception);
DBREFRESH_EXCEPTION_CLASS(ENetURIException, ENetException);
DBREFRESH_EXCEPTION_CLASS(ENetHTTPException, ENetException);
DBREFRESH_EXCEPTION_CLASS(ENetHTTPClientException, ENetHTTPException);
DBREFRESH_EXCEPTION_CLASS(ENetHTTPRequestException, ENetHTTPException);
DBREFRESH_EXCEPTION_CLASS(ENetHTTPResponseException, ENetHTTPException);
DBREFRESH_EXCEPTION_CLASS(ENetHTTPCertificateException, ENetHTTPException);
// A final answer that is an error status or a web page rather than the sheet.
DBREFRESH_EXCEPTION_CLASS(ENetHTTPStatusException, ENetHTTPException);
DBREFRESH_EXCEPTION_CLASS(ENetHTTPContentException, ENetHTTPException);

#undef DBREFRESH_EXCEPTION_CLASS

}  // namespace dbrefresh

#pragma once
// Exception classes shared by every image subsystem.
#include <stdexcept>
#include <string>

// Misuse of an image object; the message is the English text the caller sees.
class EIEException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stream-layer failures: a file that cannot be opened or created, a short read or write.
class EStreamError : public EIEException {
 public:
  using EIEException::EIEException;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};

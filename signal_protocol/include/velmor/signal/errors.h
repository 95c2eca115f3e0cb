#pragma once
// Typed failures of the library. Messages are short fixed texts and never carry key material or
// plaintext.

#include <stdexcept>
#include <string>

namespace velmor::signal {

enum class ErrorCode {
  NotInitialized,
  BadSignature,
  UntrustedIdentity,
  InvalidMessage,
  InvalidMac,
  DuplicateMessage,
  InvalidPreKeyId,
  InvalidSignedPreKeyId,
  InvalidKyberPreKeyId,
  InvalidKey,
  NoSession,
  InvalidRecord,
  InvalidArgument,
  CryptoFailure,
};

class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}
  ErrorCode code() const noexcept { return code_; }

 private:
  ErrorCode code_;
};

// Use of the library before initialize(), or a session in a state that cannot do what was asked.
class StateError : public Error {
 public:
  explicit StateError(const std::string& message, ErrorCode code = ErrorCode::NotInitialized)
      : Error(code, message) {}
};

class BadSignatureError : public Error {
 public:
  explicit BadSignatureError(const std::string& message) : Error(ErrorCode::BadSignature, message) {}
};

class UntrustedIdentityError : public Error {
 public:
  explicit UntrustedIdentityError(const std::string& name)
      : Error(ErrorCode::UntrustedIdentity, "untrusted identity for " + name), name_(name) {}
  const std::string& name() const noexcept { return name_; }

 private:
  std::string name_;
};

class InvalidMessageError : public Error {
 public:
  explicit InvalidMessageError(const std::string& message, ErrorCode code = ErrorCode::InvalidMessage)
      : Error(code, message) {}
};

// The message authentication code did not match under any session state.
class InvalidMacError : public InvalidMessageError {
 public:
  InvalidMacError() : InvalidMessageError("MAC verification failed", ErrorCode::InvalidMac) {}
};

class DuplicateMessageError : public Error {
 public:
  DuplicateMessageError(std::uint32_t chainIndex, std::uint32_t counter)
      : Error(ErrorCode::DuplicateMessage, "duplicate message: chain at " + std::to_string(chainIndex) +
                                                ", message " + std::to_string(counter)) {}
};

// A pre-key message named a one-time, signed or Kyber pre-key that is not in the store.
class InvalidPreKeyIdError : public Error {
 public:
  InvalidPreKeyIdError(ErrorCode code, const std::string& kind, std::uint32_t id)
      : Error(code, "invalid " + kind + " id " + std::to_string(id)), id_(id) {}
  std::uint32_t id() const noexcept { return id_; }

 private:
  std::uint32_t id_;
};

// A key of the wrong type byte or length.
class InvalidKeyError : public Error {
 public:
  explicit InvalidKeyError(const std::string& message) : Error(ErrorCode::InvalidKey, message) {}
};

class NoSessionError : public Error {
 public:
  explicit NoSessionError(const std::string& name)
      : Error(ErrorCode::NoSession, "no session for " + name) {}
};

// A stored record (session, pre-key, identity) that does not parse.
class InvalidRecordError : public Error {
 public:
  explicit InvalidRecordError(const std::string& message) : Error(ErrorCode::InvalidRecord, message) {}
};

class InvalidArgumentError : public Error {
 public:
  explicit InvalidArgumentError(const std::string& message) : Error(ErrorCode::InvalidArgument, message) {}
};

// A primitive of the underlying cryptography library failed.
class CryptoError : public Error {
 public:
  explicit CryptoError(const std::string& message) : Error(ErrorCode::CryptoFailure, message) {}
};

}  // namespace velmor::signal

/*
 * Emulates the certificate component's automation objects for tests of the certificate store:
 * `create` hands out Store, CPSigner and CadesSignedData objects that all read the public fields
 * of the component that made them. Every object member access goes through Base, which first
 * checks `failures` under "{kind}.{member}" and only then calls the object's own read, write or
 * invoke. A store must be opened before its certificates can be listed, items and found
 * certificates come back as fresh certificate objects, and each SignCades call stores a Signing
 * snapshot. Records of created objects, signings and Find calls live in a shared State, so a test
 * reads them through the const accessors while the objects write them.
 */
#pragma once

// A stand-in for the CAdESCOM automation component: the objects "CAdESCOM.Store",
// "CAdESCOM.CPSigner" and "CAdESCOM.CadesSignedData" with the members the certificate store uses,
// over certificates a test lists. A test can make any member fail with the error it chooses, leave
// "Find" unsupported, unregister the component, and read what the signing objects were given.
// Thread contract: one thread at a time, as the component's objects are.

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/automation.hpp"

namespace orvik::testing {

// Objects keep a reference to this component, so the component must outlive every object it
// created; copies of the component share one State.
class FakeCadesComponent final : public platform::AutomationRuntime {
 public:
  using Value = platform::AutomationValue;
  using Object = std::shared_ptr<platform::AutomationObject>;

  struct Certificate {
    std::string thumbprint;  // as the component gives it: any case, spaces allowed
    std::string subject;
    Value valid_from = platform::AutomationDate{40000};
    Value valid_to = platform::AutomationDate{50000};
    Value has_private_key = true;
  };

  // What a signing was given.
  struct Signing {
    std::map<std::string, Value> signer;  // the signer's members as put ("Certificate" holds
                                          // the certificate's thumbprint)
    bool certificate_by_reference = false;
    std::map<std::string, Value> data;  // ContentEncoding, Content
    std::vector<Value> arguments;       // of SignCades, the signer as its thumbprint
  };

  // Copied into each Certificates collection when it is read, so changes show in collections read
  // afterwards, not in ones already taken.
  std::vector<Certificate> certificates;
  // When false, every `create` fails before anything is recorded in `created`.
  bool registered = true;
  // When false, Find still counts in `find_calls` and then fails with 0x80004001.
  bool find_supported = true;
  // When false, the signer's "Certificate" is accepted only through put_reference; a plain put
  // fails with a type mismatch.
  bool certificate_put_by_value = true;
  bool certificates_not_an_object = false;  // the store's "Certificates" gives a number  // else
                                            // only by reference, as some versions take it
  Value signature = std::string("MIAG\r\nCSqG\r\nSIb3\n");
  // "{object}.{member}" (Store, Certificates, Found, Certificate, CPSigner, CadesSignedData) to the
  // error that member fails with; a certificate's members fail only for the certificate whose
  // thumbprint is `failing_certificate` when that is set.
  std::map<std::string, platform::ComError> failures;
  // Unset means a failure entry for "Certificate.{member}" hits every certificate object.
  std::optional<std::string> failing_certificate;

  // Prog ids in the order `create` was asked for them, including unknown ones, but not while
  // unregistered.
  [[nodiscard]] const std::vector<std::string>& created() const { return state_->created; }
  [[nodiscard]] const std::vector<Signing>& signings() const { return state_->signings; }
  [[nodiscard]] int find_calls() const { return state_->find_calls; }

  // Builds a failure for `failures`; for example member "Store.Open" with hresult 1 gives the
  // message "Store.Open: made to fail (0x00000001)".
  static platform::ComError failure(std::string_view member, std::uint32_t hresult) {
    return platform::ComError{fmt::format("{}: made to fail (0x{:08X})", member, hresult), hresult,
                              ""};
  }

  // The error for an unknown prog id or an unregistered component carries `missing` as its message
  // and no hresult.
  std::expected<Object, platform::ComError> create(std::string_view prog_id,
                                                   std::string_view missing) const override {
    if (!registered) return std::unexpected(platform::ComError{std::string(missing), {}, ""});
    state_->created.emplace_back(prog_id);
    if (prog_id == "CAdESCOM.Store") return std::make_shared<StoreObject>(*this);
    if (prog_id == "CAdESCOM.CPSigner") return std::make_shared<SignerObject>(*this);
    if (prog_id == "CAdESCOM.CadesSignedData") return std::make_shared<SignedDataObject>(*this);
    return std::unexpected(platform::ComError{std::string(missing), {}, ""});
  }

 private:
  struct State {
    std::vector<std::string> created;
    std::vector<Signing> signings;
    std::optional<Signing> signer_in_making;
    int find_calls = 0;
  };

  using Result = std::expected<Value, platform::ComError>;
  using Done = std::expected<void, platform::ComError>;

  // Common dispatch: get, put and call consult `failures` before the subclass hook, and any member
  // a subclass does not handle answers "Unknown name" (0x80020006).
  class Base : public platform::AutomationObject {
   public:
    Base(const FakeCadesComponent& component, std::string kind)
        : component_(component), kind_(std::move(kind)) {}
    Result get(std::string_view member) override {
      if (auto failed = failed_member(member)) return std::unexpected(*failed);
      return read(member);
    }
    Done put(std::string_view member, const Value& value) override {
      if (auto failed = failed_member(member)) return std::unexpected(*failed);
      return write(member, value, false);
    }
    // Unlike put, a put by reference never consults `failures`.
    Done put_reference(std::string_view member, const Value& value) override {
      return write(member, value, true);
    }
    Result call(std::string_view member, std::span<const Value> arguments) override {
      if (auto failed = failed_member(member)) return std::unexpected(*failed);
      return invoke(member, arguments);
    }

   protected:
    virtual Result read(std::string_view member) { return unknown(member); }
    virtual Done write(std::string_view member, const Value&, bool) { return unknown(member); }
    virtual Result invoke(std::string_view member, std::span<const Value>) {
      return unknown(member);
    }
    // Base objects always honour a matching failure entry; the certificate object narrows this to
    // `failing_certificate`.
    virtual bool fails_here() const { return true; }
    static std::unexpected<platform::ComError> unknown(std::string_view member) {
      return std::unexpected(
          platform::ComError{fmt::format("{}: Unknown name", member), 0x80020006, ""});
    }
    // The key joins the object's kind and member, for example "Store.Certificates" or
    // "Found.Item".
    std::optional<platform::ComError> failed_member(std::string_view member) const {
      const auto it = component_.failures.find(kind_ + "." + std::string(member));
      if (it == component_.failures.end() || !fails_here()) return std::nullopt;
      return it->second;
    }

    const FakeCadesComponent& component_;
    std::string kind_;
  };

  // Wraps one copy of a listed certificate; reads are fixed at creation, and HasPrivateKey is a
  // call without arguments, not a property.
  class CertificateObject final : public Base {
   public:
    CertificateObject(const FakeCadesComponent& component, Certificate certificate)
        : Base(component, "Certificate"), certificate_(std::move(certificate)) {}
    const std::string& thumbprint() const { return certificate_.thumbprint; }

   private:
    bool fails_here() const override {
      return !component_.failing_certificate ||
             *component_.failing_certificate == certificate_.thumbprint;
    }
    Result read(std::string_view member) override {
      if (member == "Thumbprint") return certificate_.thumbprint;
      if (member == "SubjectName") return certificate_.subject;
      if (member == "ValidFromDate") return certificate_.valid_from;
      if (member == "ValidToDate") return certificate_.valid_to;
      return unknown(member);
    }
    Result invoke(std::string_view member, std::span<const Value> arguments) override {
      if (member == "HasPrivateKey" && arguments.empty()) return certificate_.has_private_key;
      return unknown(member);
    }
    Certificate certificate_;
  };

  // Serves both the store's "Certificates" and a Find result ("Found"); only the former kind
  // accepts Find.
  class CollectionObject final : public Base {
   public:
    CollectionObject(const FakeCadesComponent& component, std::string kind,
                     std::vector<Certificate> items)
        : Base(component, std::move(kind)), items_(std::move(items)) {}

   private:
    Result read(std::string_view member) override {
      if (member == "Count") return static_cast<std::int64_t>(items_.size());
      return unknown(member);
    }
    Result invoke(std::string_view member, std::span<const Value> arguments) override {
      // Item is 1-based: with three items, Item(1) gives the first and Item(0) or Item(4) fails
      // with 0x80070057, as does a non-integer index.
      if (member == "Item" && arguments.size() == 1) {
        const auto* index = std::get_if<std::int64_t>(&arguments[0]);
        if (!index || *index < 1 || *index > static_cast<std::int64_t>(items_.size())) {
          return std::unexpected(
              platform::ComError{"Item: bad index (0x80070057)", 0x80070057, ""});
        }
        return Object(std::make_shared<CertificateObject>(
            component_, items_[static_cast<std::size_t>(*index - 1)]));
      }
      // Counted before the support check, so an unsupported Find still shows in `find_calls`.
      if (member == "Find" && kind_ == "Certificates" && arguments.size() == 2) {
        ++component_.state_->find_calls;
        if (!component_.find_supported) {
          return std::unexpected(
              platform::ComError{"Find: not supported (0x80004001)", 0x80004001, ""});
        }
        const auto* how = std::get_if<std::int64_t>(&arguments[0]);
        const auto* wanted = std::get_if<std::string>(&arguments[1]);
        // Only the search kind 0 with a string value is understood; anything else answers "Unknown
        // name".
        if (!how || *how != 0 || !wanted) return unknown(member);
        std::vector<Certificate> found;
        for (const auto& item : items_) {
          // Only the listed thumbprint is normalized, so the caller must pass the wanted
          // thumbprint already normalized for a match; no match gives an empty collection, not an
          // error.
          if (platform::normalize_thumbprint(item.thumbprint) == *wanted) found.push_back(item);
        }
        return Object(std::make_shared<CollectionObject>(component_, "Found", std::move(found)));
      }
      return unknown(member);
    }
    std::vector<Certificate> items_;
  };

  // "Certificates" is readable only after an Open with exactly the arguments 2, "My", 2; any other
  // Open is an unknown name and leaves the store closed.
  class StoreObject final : public Base {
   public:
    explicit StoreObject(const FakeCadesComponent& component) : Base(component, "Store") {}

   private:
    Result read(std::string_view member) override {
      // Lets a test make "Certificates" give a number instead of a collection.
      if (member == "Certificates" && opened_ && component_.certificates_not_an_object) {
        return Value(std::int64_t{1});
      }
      if (member == "Certificates" && opened_) {
        return Object(std::make_shared<CollectionObject>(component_, "Certificates",
                                                         component_.certificates));
      }
      return unknown(member);
    }
    Result invoke(std::string_view member, std::span<const Value> arguments) override {
      if (member == "Open" && arguments.size() == 3 && arguments[0] == Value(std::int64_t{2}) &&
          arguments[1] == Value(std::string("My")) && arguments[2] == Value(std::int64_t{2})) {
        opened_ = true;
        return Value();
      }
      return unknown(member);
    }
    bool opened_ = false;
  };

  // Turns certificate objects into their thumbprint so recordings can be compared as plain values;
  // other objects become "(object)".
  static Value shown(const Value& value) {
    if (const auto* object = std::get_if<Object>(&value)) {
      if (const auto* certificate = dynamic_cast<const CertificateObject*>(object->get())) {
        return certificate->thumbprint();
      }
      return std::string("(object)");
    }
    return value;
  }

  // Collects what is put on it in `signing`, which SignCades later copies when this signer is its
  // first argument.
  class SignerObject final : public Base {
   public:
    explicit SignerObject(const FakeCadesComponent& component) : Base(component, "CPSigner") {}
    Signing signing;

   private:
    // "Certificate" records whether it came by reference; "CheckCertificate" and "Options" are
    // stored as given, and other members are unknown.
    Done write(std::string_view member, const Value& value, bool by_reference) override {
      if (member == "Certificate") {
        if (!by_reference && !component_.certificate_put_by_value) {
          return std::unexpected(
              platform::ComError{"Certificate: Type mismatch (0x80020005)", 0x80020005, ""});
        }
        signing.certificate_by_reference = by_reference;
      } else if (member != "CheckCertificate" && member != "Options") {
        return unknown(member);
      }
      signing.signer[std::string(member)] = shown(value);
      return {};
    }
  };

  class SignedDataObject final : public Base {
   public:
    explicit SignedDataObject(const FakeCadesComponent& component)
        : Base(component, "CadesSignedData") {}

   private:
    Done write(std::string_view member, const Value& value, bool) override {
      if (member != "ContentEncoding" && member != "Content") return unknown(member);
      data_[std::string(member)] = value;
      return {};
    }
    // Needs exactly four arguments; each call records a Signing and returns the component's
    // current `signature`.
    Result invoke(std::string_view member, std::span<const Value> arguments) override {
      if (member != "SignCades" || arguments.size() != 4) return unknown(member);
      Signing signing;
      // A first argument that is not a signer object leaves the signer part of the record empty.
      if (const auto* object = std::get_if<Object>(&arguments[0])) {
        if (const auto* signer = dynamic_cast<const SignerObject*>(object->get())) {
          signing = signer->signing;
        }
      }
      // The content and encoding as put so far, copied at signing time, so later puts do not
      // change this record.
      signing.data = data_;
      for (const auto& argument : arguments) signing.arguments.push_back(shown(argument));
      component_.state_->signings.push_back(std::move(signing));
      return component_.signature;
    }
    std::map<std::string, Value> data_;
  };

  // Held by pointer so const members and the objects, which see the component as const, can still
  // append their records.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvik::testing

// The Windows certificate store and the COM automation it is built on. The runtime is checked
// against automation objects every Windows (and wine) has, the scripting runtime's dictionary and
// file system object: properties, methods, puts, objects passed and returned, dates, and failures
// in the COM error shape. The store itself, on a machine without the CAdESCOM component, says the
// component is missing; its rules over the component's calls are
// cades_certificate_store_test.cpp's.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cades_certificate_store.hpp"
#include "platform/certificate_store.hpp"
#include "platform/windows/automation_com.hpp"

namespace orvik::platform {
namespace {

using Object = std::shared_ptr<AutomationObject>;

constexpr std::string_view kMissing = "the component is not registered";

Object create(std::string_view prog_id) {
  auto object = win::com_automation().create(prog_id, kMissing);
  EXPECT_TRUE(object.has_value()) << prog_id << ": " << (object ? "" : object.error().message);
  return object ? *object : nullptr;
}

TEST(ComAutomationTest, AnUnregisteredProgIdIsTheMissingMessageWithoutHresult) {
  for (const std::string_view prog_id : {"Orvik.NoSuchComponent", "", "CAdESCOM.NoSuchObject"}) {
    const auto object = win::com_automation().create(prog_id, kMissing);
    ASSERT_FALSE(object.has_value()) << prog_id;
    EXPECT_EQ(object.error(), (ComError{std::string(kMissing), {}, ""})) << prog_id;
  }
}

TEST(ComAutomationTest, PropertiesMethodsAndPuts) {
  const Object dictionary = create("Scripting.Dictionary");
  ASSERT_TRUE(dictionary);
  ASSERT_TRUE(dictionary->put("CompareMode", std::int64_t{1}));
  EXPECT_EQ(dictionary->get("CompareMode").value_or(AutomationValue()),
            AutomationValue(std::int64_t{1}));
  const AutomationValue first[] = {std::string("Key"), std::string("значение")};
  ASSERT_TRUE(dictionary->call("Add", first));
  const AutomationValue second[] = {std::string("number"), 2.5};
  ASSERT_TRUE(dictionary->call("Add", second));
  EXPECT_EQ(dictionary->get("Count").value_or(AutomationValue()), AutomationValue(std::int64_t{2}));
  // Text comparison: the key is found in another case, and arguments arrive in their order.
  const AutomationValue key[] = {std::string("KEY")};
  EXPECT_EQ(dictionary->call("Exists", key).value_or(AutomationValue()), AutomationValue(true));
  EXPECT_EQ(dictionary->call("Item", key).value_or(AutomationValue()),
            AutomationValue(std::string("значение")));
  const AutomationValue number[] = {std::string("number")};
  EXPECT_EQ(dictionary->call("Item", number).value_or(AutomationValue()), AutomationValue(2.5));
}

TEST(ComAutomationTest, FailuresTakeTheComErrorShape) {
  const Object dictionary = create("Scripting.Dictionary");
  ASSERT_TRUE(dictionary);
  const auto unknown = dictionary->get("NoSuchMember");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().hresult, 0x80020006u);  // DISP_E_UNKNOWNNAME
  EXPECT_TRUE(unknown.error().message.starts_with("NoSuchMember: ")) << unknown.error().message;

  const AutomationValue pair[] = {std::string("a"), std::int64_t{1}};
  ASSERT_TRUE(dictionary->call("Add", pair));
  const auto again = dictionary->call("Add", pair);  // the key is there already
  ASSERT_FALSE(again.has_value());
  ASSERT_TRUE(again.error().hresult.has_value());
  EXPECT_TRUE(again.error().message.starts_with("Add: ")) << again.error().message;
  EXPECT_TRUE(again.error().message.ends_with(fmt::format(" (0x{:08X})", *again.error().hresult)))
      << again.error().message;
  EXPECT_GT(again.error().message.size(), std::string("Add:  (0x00000000)").size());
}

TEST(ComAutomationTest, ObjectsAndDatesPassBothWays) {
  const Object files = create("Scripting.FileSystemObject");
  const Object dictionary = create("Scripting.Dictionary");
  ASSERT_TRUE(files && dictionary);
  const AutomationValue root[] = {std::string("C:\\")};
  const auto folder = files->call("GetFolder", root);
  ASSERT_TRUE(folder.has_value()) << folder.error().message;
  ASSERT_TRUE(std::holds_alternative<Object>(*folder));
  EXPECT_EQ(std::get<Object>(*folder)->get("Path").value_or(AutomationValue()),
            AutomationValue(std::string("C:\\")));

  const AutomationValue stored[] = {std::string("folder"), *folder};
  ASSERT_TRUE(dictionary->call("Add", stored));
  const AutomationValue dated[] = {std::string("date"), AutomationDate{46000.5}};
  ASSERT_TRUE(dictionary->call("Add", dated));
  const AutomationValue date_key[] = {std::string("date")};
  EXPECT_EQ(dictionary->call("Item", date_key).value_or(AutomationValue()),
            AutomationValue(AutomationDate{46000.5}));
  const AutomationValue key[] = {std::string("folder")};
  const auto back = dictionary->call("Item", key);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(std::holds_alternative<Object>(*back));
  // The same object came back: it was passed as itself, not as a copy of its default value.
  const auto path = std::get<Object>(*back)->get("Path");
  EXPECT_EQ(path.value_or(AutomationValue()), AutomationValue(std::string("C:\\")));
}

TEST(CertificateStoreWindowsTest, WithoutTheComponentEveryOperationSaysItIsMissing) {
  const CertificateStore& store = CertificateStore::system();
  const auto listed = store.list_certificates();
  if (listed.has_value()) GTEST_SKIP() << "the CAdESCOM component is installed here";
  const ComError missing{std::string(kCadesComponentMissing), {}, ""};
  EXPECT_EQ(listed.error(), missing);
  EXPECT_EQ(store.inventory().error(), missing);
  EXPECT_EQ(store.sign_text("документ", "0A1B", true).error(), missing);
}

TEST(CertificateStoreWindowsTest, SizesAreRefusedBeforeTheComponentIsAsked) {
  const CertificateStore& store = CertificateStore::system();
  const ComError bad_size{std::string(kBadDocumentSize), {}, ""};
  EXPECT_EQ(store.sign_text("", "0A1B", true).error(), bad_size);
  EXPECT_EQ(
      store.sign_binary(std::vector<std::uint8_t>(kMaxSignedBytes + 1), "0A1B", false).error(),
      bad_size);
}

}  // namespace
}  // namespace orvik::platform

// The program's copies of libstdc++ templates stay its own; the libraries it
// loads keep theirs (cmake/program_exports.map). JavaScriptCore, built
// without RTTI, ends a VM through its own shared_ptr release: a copy of ours
// standing in for it fails UBSan's vptr check in the sanitizer build.
#include <JavaScriptCore/JavaScript.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

namespace tavrin {
namespace {

TEST(ProgramExports, JavaScriptCoreEndsItsVirtualMachineWithItsOwnCode) {
  // This program's own copy of the release path, as any shared_ptr of ours makes.
  auto ours = std::make_shared<int>(3);
  ours.reset();

  // A lookup as a library's call makes it finds JavaScriptCore's copy, not ours.
  const char* release = "_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE24_M_release_last_use_coldEv";
  void* found = dlsym(RTLD_DEFAULT, release);
  ASSERT_NE(found, nullptr) << "JavaScriptCore no longer exports " << release;
  Dl_info where{}, javascriptcore{};
  ASSERT_NE(dladdr(found, &where), 0);
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&JSGlobalContextCreate), &javascriptcore), 0);
  EXPECT_EQ(where.dli_fbase, javascriptcore.dli_fbase) << release << " resolves into " << where.dli_fname;

  // Each context is its VM's last: releasing it ends the VM.
  for (int i = 0; i < 3; ++i) {
    JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
    JSStringRef script = JSStringCreateWithUTF8CString("[1, 2, 3].map(n => ({n})).length");
    const JSValueRef result = JSEvaluateScript(context, script, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(JSValueToNumber(context, result, nullptr), 3);
    JSStringRelease(script);
    JSGlobalContextRelease(context);
  }
}

}  // namespace
}  // namespace tavrin

/*
 * Exercises the process-wide list of anchors with bundles written to a temporary folder. The
 * bundle path and the kept list are static and survive from one test to the next, so tests that
 * need a known start set the path and then refresh. Certificates are compared by content, lists by
 * pointer, which tells a kept list from one read again.
 */
#include "trust/crypto/OVNSystemKeychain.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/testing/TempRoot.h"
#include "trust/crypto/testing/TestPki.h"

namespace {

namespace fs = std::filesystem;
using crypto::testing::MakeIdentity;
using platform::testing::TempRoot;

// The temporary stream is closed at the end of the statement, so the text is on file before the
// next read.
void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(OVNSystemKeychain, DefaultsToOpenSslsCertificateFile) {
  ::unsetenv(X509_get_default_cert_file_env());
  // Expects the built-in path, so it belongs before the tests that point the bundle elsewhere.
  EXPECT_EQ(OVNSystemKeychain::anchorCertificatesPath(), fs::path(X509_get_default_cert_file()));
}

TEST(OVNSystemKeychain, ReadsOnceAndAgainOnlyWhenRefreshedOrWhenNothingWasRead) {
  TempRoot root;
  const fs::path bundle = root.root() / "anchors.pem";
  // Setting the path does not drop a list kept earlier; the refresh below does.
  OVNSystemKeychain::setAnchorCertificatesPath(bundle);

  // No bundle: none, and the next call asks again.
  OVNSystemKeychain::refreshRootCAs();
  EXPECT_EQ(OVNSystemKeychain::rootCAs(), nullptr);
  Write(bundle, "no certificate here\n");
  EXPECT_EQ(OVNSystemKeychain::rootCAs(), nullptr);

  auto first = MakeIdentity("Anchor One", nullptr, true);
  auto second = MakeIdentity("Anchor Two", nullptr, true);
  Write(bundle, first.pem() + second.pem());
  // No refresh is needed, because the null results above were not kept.
  auto list = OVNSystemKeychain::rootCAs();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(X509_cmp((*list)[0].get(), first.certificate.Get()), 0);
  EXPECT_EQ(X509_cmp((*list)[1].get(), second.certificate.Get()), 0);

  // Kept: a changed bundle is not read until a refresh.
  Write(bundle, second.pem());
  // Compares pointers: the same list object, not an equal one.
  EXPECT_EQ(OVNSystemKeychain::rootCAs(), list);
  OVNSystemKeychain::refreshRootCAs();
  auto refreshed = OVNSystemKeychain::rootCAs();
  ASSERT_NE(refreshed, nullptr);
  EXPECT_EQ(refreshed->size(), 1u);
  // The list handed out before is still whole for its holder.
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(X509_cmp((*list)[0].get(), first.certificate.Get()), 0);
}

TEST(OVNSystemKeychain, ConcurrentFirstReadsShareOneList) {
  TempRoot root;
  const fs::path bundle = root.root() / "anchors.pem";
  Write(bundle, MakeIdentity("Anchor", nullptr, true).pem());
  OVNSystemKeychain::setAnchorCertificatesPath(bundle);
  // Loads the list while the bundle still holds a certificate; both threads must then receive this
  // kept list.
  OVNSystemKeychain::refreshRootCAs();
  Write(bundle, "");  // a second read would find nothing
  OVNSystemKeychain::setAnchorCertificatesPath(root.root() / "gone.pem");

  std::shared_ptr<const OVNSystemKeychain::CertificateList> a, b;
  std::thread one([&] { a = OVNSystemKeychain::rootCAs(); });
  std::thread two([&] { b = OVNSystemKeychain::rootCAs(); });
  // Joining makes the threads' writes to a and b visible here.
  one.join();
  two.join();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
}

}  // namespace

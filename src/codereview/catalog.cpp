/*
 * Holds a fixed table of public reference sources, each with an id, a title, an address left
 * empty, a publisher and the scopes it serves, and hands it out by reference. The table is built
 * on the first call and shared by later ones, so callers see the same objects in the same order.
 */
#include "codereview/catalog.h"

namespace vorn::codereview {

// A function-local static is initialised once even when several threads make the first call.
// Entries are filled by position, so the empty third value has to stay: without it the publisher
// would land in the address slot.
const std::vector<Source>& sourceCatalog() {
  // Addresses are filled in with the catalog's selection by scope; citations resolve without them.
  static const std::vector<Source> catalog = {
      {"owasp-asvs", "OWASP Application Security Verification Standard", "", "OWASP", {"security"}},
      {"owasp-secure-coding", "OWASP Secure Coding Practices", "", "OWASP", {"security"}},
      {"nist-ssdf", "NIST Secure Software Development Framework", "", "NIST", {"security", "dependencies", "maintainability"}},
      {"openssf-scorecard", "OpenSSF Scorecard", "", "OpenSSF", {"dependencies", "security"}},
      {"openssf-best-practices", "OpenSSF Best Practices", "", "OpenSSF", {"dependencies", "maintainability"}},
      {"slsa", "SLSA", "", "SLSA", {"dependencies", "security"}},
      {"core-web-vitals", "Core Web Vitals", "", "web.dev", {"performance"}},
      {"go-diagnostics", "Go Diagnostics", "", "Go project", {"performance"}},
      {"google-eng-practices", "Google Engineering Practices", "", "Google", {"maintainability", "testing"}},
      {"go-code-review-comments", "Go Code Review Comments", "", "Go project", {"maintainability", "architecture"}},
      {"go-package-names", "Go Package Names", "", "Go project", {"architecture", "maintainability"}},
      {"google-doc-style", "Google Developer Documentation Style Guide", "", "Google", {"docs", "onboarding"}},
      {"write-the-docs-guide", "Write the Docs Guide", "", "Write the Docs", {"docs", "onboarding"}},
      {"diataxis", "Diataxis", "", "Di\xc3\xa1taxis", {"docs", "onboarding", "architecture"}},
      {"varnok-test-pyramid", "Practical Test Pyramid", "", "Varnok", {"testing"}},
      {"varnok-architecture", "Varnok Architecture Guide", "", "Varnok", {"architecture"}},
  };
  return catalog;
}

}  // namespace vorn::codereview

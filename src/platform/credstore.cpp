/*
 * Keeps secrets under a service and account pair, either in a JSON file or in the desktop's Secret
 * Service, whose libraries are loaded at run time. GetCredential and SetCredential use the test
 * store if one is set; otherwise OpenCredentialStore picks a store anew on each call, from an
 * environment variable and a probe of the session bus. FallbackStore joins the two kinds for
 * reading. The stores report a missing secret with one shared error kind, and that kind is what
 * lets a read move on to the second store.
 */
#include "platform/credstore.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/filelock.h"

namespace vorn::platform {

// Tests the error's kind, not its text, so the wording in NotFound can change freely.
bool IsCredentialNotFound(const Error& err) { return err.Is(ErrorKind::kCredentialNotFound); }

namespace {

Error NotFound() { return Err("secret not found in credential store", ErrorKind::kCredentialNotFound); }

// Returns a reference to the pointer, so the same function serves to read the test store and to
// replace it. The pointer is not owned here.
CredentialStore*& TestStore() {
  static CredentialStore* store = nullptr;
  return store;
}

// ---- file store ----

class FileStore : public CredentialStore {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  std::string Name() const override { return "file"; }

  Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto doc = load();
    if (!doc) return Fail(doc.error());
    // The file is an object of objects, {"service": {"account": "secret"}}. A service that is not
    // an object, or a secret that is not a string, reads as not found.
    auto svc = doc->find(service);
    if (svc == doc->end() || !svc->is_object()) return Fail(NotFound());
    auto it = svc->find(account);
    if (it == svc->end() || !it->is_string()) return Fail(NotFound());
    return it->get<std::string>();
  }

  Status Set(const std::string& service, const std::string& account, const std::string& secret) override {
    // The directory comes first because the lock file lives in it, next to the store.
    auto dir = base::path::Dir(path_);
    if (auto st = base::files::MkdirAll(dir, 0755); !st)
      return Fail(Wrap("write credential store", st.error()));
    // Read, change and write under one lock, so two processes storing different accounts
    // both keep theirs.
    auto lock = OpenLockFile(path_ + ".lock", 0600);
    // The lock is on a separate file, so it does not depend on the store file, which the write
    // below replaces.
    if (!lock) return Fail(Wrap("lock credential store", lock.error()));
    if (auto st = lock->Lock(); !st) return Fail(Wrap("lock credential store", st.error()));
    auto doc = load();
    // A store that cannot be read or parsed stops here, so its contents are not overwritten by a
    // new, nearly empty document.
    if (!doc) return Fail(doc.error());
    // Creates the service's object when it is missing and replaces a value of another type, since
    // an account can be set only in an object.
    if (!(*doc)[service].is_object()) (*doc)[service] = base::json::Json::object();
    (*doc)[service][account] = secret;
    auto text = base::json::Encode(*doc, {.html_safe = false, .indent = 2, .trailing_newline = true});
    if (!text) return Fail(Wrap("encode credential store", text.error()));
    if (auto st = base::files::WriteAtomic(path_, *text, 0600); !st)
      return Fail(Wrap("write credential store", st.error()));
    return {};
  }

 private:
  Result<base::json::Json> load() const {
    auto raw = base::files::ReadRegularIfExists(path_, base::files::RegularFile::Links::kRefuse);
    if (!raw) return Fail(Wrap("read credential store", raw.error()));
    // A missing or blank file counts as an empty store: Get then says not found, and the first Set
    // starts from {}.
    if (!*raw || base::IsBlank(**raw)) return base::json::Json::object();
    auto doc = base::json::Parse(**raw);
    if (!doc) return Fail(Wrap("parse credential store", doc.error()));
    // Valid JSON such as an array is refused as well, because callers look up members by name.
    if (!doc->is_object()) return Fail("parse credential store: not a JSON object");
    return *doc;
  }

  std::string path_;
};

// ---- Secret Service through libsecret and GIO, resolved with dlsym ----
// Only the few C types the calls need, laid out as in the libsecret and GLib headers.

using gboolean = int;
// GLib allocates these and hands them over through a GError**. The caller must free each one,
// which TakeError does.
struct GError {
  uint32_t domain;
  int code;
  char* message;
};
struct SecretSchemaAttribute {
  const char* name;
  int type;  // SECRET_SCHEMA_ATTRIBUTE_STRING = 0
};
// libsecret reads this memory directly, so the order, the types, the 32 slots and the reserved
// fields must stay as they are, even though the reserved ones are not used here.
struct SecretSchema {
  const char* name;
  int flags;  // SECRET_SCHEMA_DONT_MATCH_NAME = 1 << 1
  SecretSchemaAttribute attributes[32];
  int reserved;
  void* reserved1;
  void* reserved2;
  void* reserved3;
  void* reserved4;
  void* reserved5;
  void* reserved6;
  void* reserved7;
};

constexpr int kGBusTypeSession = 2;
// Keeps a call from starting the service it is addressed to, so asking has no side effect on the
// desktop.
constexpr int kGDBusCallFlagsNoAutoStart = 1;
// Applies to each call. SecretServiceAnswers makes at most two, so it waits up to about 4 seconds
// for replies.
constexpr int kDBusTimeoutMs = 2000;

// The function pointers may be called only when ok is true; otherwise some are still null and
// load_error says why.
struct SecretAPI {
  bool ok = false;
  std::string load_error;
  // glib
  void* (*hash_table_new)(void*, void*) = nullptr;
  gboolean (*hash_table_insert)(void*, void*, void*) = nullptr;
  void (*hash_table_unref)(void*) = nullptr;
  // Held as plain addresses, because they are only passed on to g_hash_table_new and not called
  // from here.
  void* str_hash = nullptr;
  void* str_equal = nullptr;
  void (*error_free)(GError*) = nullptr;
  // gio
  void* (*bus_get_sync)(int, void*, GError**) = nullptr;
  void* (*connection_call_sync)(void*, const char*, const char*, const char*, const char*, void*, void*, int,
                                int, void*, GError**) = nullptr;
  // Variadic, so the compiler does not check the arguments against the format string: "(b)" must
  // be given a gboolean*, and "(v)" a void**.
  void* (*variant_new)(const char*, ...) = nullptr;
  void (*variant_get)(void*, const char*, ...) = nullptr;
  gboolean (*variant_get_boolean)(void*) = nullptr;
  void (*variant_unref)(void*) = nullptr;
  void (*object_unref)(void*) = nullptr;
  void (*set_exit_on_close)(void*, gboolean) = nullptr;
  // libsecret
  char* (*lookupv_sync)(const SecretSchema*, void*, void*, GError**) = nullptr;
  gboolean (*storev_sync)(const SecretSchema*, void*, const char*, const char*, const char*, void*,
                          GError**) = nullptr;
  void (*password_free)(char*) = nullptr;
};

template <class F>
bool Sym(void* lib, const char* lib_name, const char* name, F& out, std::string& err) {
  // dlsym returns null for an absent name; the first such name ends the && chain in Secret and
  // becomes the load error.
  void* s = dlsym(lib, name);
  if (s == nullptr) {
    err.assign(lib_name).append(" lacks ").append(name);
    return false;
  }
  out = reinterpret_cast<F>(s);
  return true;
}

void* Open(const char* name, std::string& err) {
  // RTLD_NOW makes a library with unresolved functions fail here and not in the middle of a later
  // call. RTLD_LOCAL keeps its symbols out of the global scope, so they are fetched through the
  // handle.
  void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror may return null, and building a string from null would be undefined.
    const char* e = dlerror();
    err = std::string("load ") + name + ": " + (e ? e : "unknown error");
  }
  return lib;
}

// Loads the libraries once per process, and a failure is kept as well: later calls get the same ok
// and load_error without another try. The handles are not closed, because the stored function
// pointers point into the libraries.
const SecretAPI& Secret() {
  static SecretAPI api;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string& err = api.load_error;
    void* sec = Open("libsecret-1.so.0", err);
    if (!sec) return;
    void* glib = Open("libglib-2.0.so.0", err);
    if (!glib) return;
    void* gobj = Open("libgobject-2.0.so.0", err);
    if (!gobj) return;
    void* gio = Open("libgio-2.0.so.0", err);
    if (!gio) return;
    const char* g = "libglib-2.0.so.0";
    const char* o = "libgobject-2.0.so.0";
    const char* i = "libgio-2.0.so.0";
    const char* s = "libsecret-1.so.0";
    // Set only after every symbol is found, so a partly filled table is not taken for a usable
    // one.
    api.ok = Sym(glib, g, "g_hash_table_new", api.hash_table_new, err) &&
             Sym(glib, g, "g_hash_table_insert", api.hash_table_insert, err) &&
             Sym(glib, g, "g_hash_table_unref", api.hash_table_unref, err) &&
             Sym(glib, g, "g_str_hash", api.str_hash, err) &&
             Sym(glib, g, "g_str_equal", api.str_equal, err) &&
             Sym(glib, g, "g_error_free", api.error_free, err) &&
             Sym(glib, g, "g_variant_new", api.variant_new, err) &&
             Sym(glib, g, "g_variant_get", api.variant_get, err) &&
             Sym(glib, g, "g_variant_get_boolean", api.variant_get_boolean, err) &&
             Sym(glib, g, "g_variant_unref", api.variant_unref, err) &&
             Sym(gobj, o, "g_object_unref", api.object_unref, err) &&
             Sym(gio, i, "g_bus_get_sync", api.bus_get_sync, err) &&
             Sym(gio, i, "g_dbus_connection_call_sync", api.connection_call_sync, err) &&
             Sym(gio, i, "g_dbus_connection_set_exit_on_close", api.set_exit_on_close, err) &&
             Sym(sec, s, "secret_password_lookupv_sync", api.lookupv_sync, err) &&
             Sym(sec, s, "secret_password_storev_sync", api.storev_sync, err) &&
             Sym(sec, s, "secret_password_free", api.password_free, err);
  });
  return api;
}

const SecretSchema* Schema() {
  // Built on first use and kept for the life of the process, so the returned pointer stays valid.
  static const SecretSchema schema = [] {
    // The braces zero everything. The null name in the third attribute slot marks the end of the
    // list for libsecret.
    SecretSchema s{};
    s.name = "dev.vorn.Credential";
    // Items written by other tools with the same attributes are found too.
    s.flags = 1 << 1;
    s.attributes[0] = {"service", 0};
    s.attributes[1] = {"account", 0};
    return s;
  }();
  return &schema;
}

// Copies the message before freeing the error that owns it. A null error gives the fallback text,
// so callers may pass whatever the failed call left behind.
std::string TakeError(const SecretAPI& api, GError* e, std::string_view fallback) {
  std::string text = (e && e->message) ? e->message : std::string(fallback);
  if (e) api.error_free(e);
  return text;
}

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? std::string(v) : std::string();
}

// The loaded API with the session connection made safe to lose; never starts a bus.
Result<const SecretAPI*> SessionAPI() {
  const auto& api = Secret();
  // Reports the reason recorded when loading failed, such as a missing library or symbol.
  if (!api.ok) return Fail("secret service: " + api.load_error);
  if (base::IsBlank(Env("DBUS_SESSION_BUS_ADDRESS")))
    return Fail("secret service: no D-Bus session bus address");
  GError* err = nullptr;
  void* conn = api.bus_get_sync(kGBusTypeSession, nullptr, &err);
  if (conn == nullptr) return Fail("secret service: " + TakeError(api, err, "no session bus"));
  // The shared session connection (libsecret uses it too) would otherwise end the process
  // when the bus goes away.
  api.set_exit_on_close(conn, 0);
  api.object_unref(conn);
  return &api;
}

class SecretServiceStore : public CredentialStore {
 public:
  std::string Name() const override { return "secret-service"; }

  Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto loaded = SessionAPI();
    if (!loaded) return Fail(loaded.error());
    const SecretAPI& api = **loaded;
    void* attrs = attributes(api, service, account);
    GError* err = nullptr;
    char* secret = api.lookupv_sync(Schema(), attrs, nullptr, &err);
    // The table was made without destroy functions, so this frees the table and leaves the
    // borrowed strings alone.
    api.hash_table_unref(attrs);
    // The error is looked at before the null result, because null without an error is how
    // libsecret says that no item matches.
    if (err) return Fail("secret service lookup: " + TakeError(api, err, "failed"));
    if (secret == nullptr) return Fail(NotFound());
    std::string out = secret;
    // The secret belongs to libsecret's allocator, so it is copied first and then released with
    // the matching function.
    api.password_free(secret);
    return out;
  }

  Status Set(const std::string& service, const std::string& account, const std::string& secret) override {
    auto loaded = SessionAPI();
    if (!loaded) return Fail(loaded.error());
    const SecretAPI& api = **loaded;
    void* attrs = attributes(api, service, account);
    GError* err = nullptr;
    // The label is what keyring tools show to people; lookups go by the two attributes. Service
    // "a" with account "b" gives "a (b)".
    std::string label = service + " (" + account + ")";
    // "default" is libsecret's alias for the user's default collection, the one whose lock state
    // SecretServiceAnswers asks about.
    gboolean ok = api.storev_sync(Schema(), attrs, "default", label.c_str(), secret.c_str(), nullptr, &err);
    api.hash_table_unref(attrs);
    if (!ok || err) return Fail("secret service store: " + TakeError(api, err, "failed"));
    return {};
  }

 private:
  // The table borrows the strings; they outlive the synchronous call.
  static void* attributes(const SecretAPI& api, const std::string& service, const std::string& account) {
    void* t = api.hash_table_new(api.str_hash, api.str_equal);
    api.hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    api.hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return t;
  }
};

// The chosen store, and on its "not found" the other one. Writes go to the chosen store only.
class FallbackStore : public CredentialStore {
 public:
  FallbackStore(std::unique_ptr<CredentialStore> chosen, std::unique_ptr<CredentialStore> other)
      : chosen_(std::move(chosen)), other_(std::move(other)) {}
  std::string Name() const override { return chosen_->Name(); }

  Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto got = chosen_->Get(service, account);
    // A find, or a failure other than "not found", is returned at once, so a broken chosen store
    // is not hidden by a value from the other one.
    if (got || !IsCredentialNotFound(got.error())) return got;
    auto other = other_->Get(service, account);
    // The other store only ever adds a find; its own failure leaves the chosen store's answer.
    if (other) return other;
    return got;
  }

  Status Set(const std::string& service, const std::string& account, const std::string& secret) override {
    return chosen_->Set(service, account, secret);
  }

 private:
  std::unique_ptr<CredentialStore> chosen_, other_;
};

}  // namespace

std::unique_ptr<CredentialStore> NewFallbackCredentialStore(std::unique_ptr<CredentialStore> chosen,
                                                            std::unique_ptr<CredentialStore> other) {
  return std::make_unique<FallbackStore>(std::move(chosen), std::move(other));
}

std::unique_ptr<CredentialStore> NewFileCredentialStore(std::string path) {
  return std::make_unique<FileStore>(std::move(path));
}

std::unique_ptr<CredentialStore> NewSecretServiceCredentialStore() {
  return std::make_unique<SecretServiceStore>();
}

Result<std::string> FileCredentialStorePath() {
  // VORN_HOME is used as it stands, without ".vorn" added: "/x" gives "/x/credential-store.json",
  // while a home of "/h" gives "/h/.vorn/credential-store.json".
  std::string dir = Env("VORN_HOME");
  if (dir.empty()) {
    auto home = base::files::UserHomeDir();
    if (!home) return Fail(Wrap("resolve home dir", home.error()));
    dir = *home + "/.vorn";
  }
  return dir + "/credential-store.json";
}

// True only when the service is on the bus and its default collection reports itself unlocked. Any
// failure on the way gives false, so the caller falls back to the file.
bool SecretServiceAnswers() {
  // Without an address GIO would try to launch a bus; we never start one.
  if (base::IsBlank(Env("DBUS_SESSION_BUS_ADDRESS"))) return false;
  const auto& api = Secret();
  if (!api.ok) return false;
  GError* err = nullptr;
  void* conn = api.bus_get_sync(kGBusTypeSession, nullptr, &err);
  if (conn == nullptr) {
    // Called only to free the error; the text is dropped.
    TakeError(api, err, "");
    return false;
  }
  // The shared session connection (libsecret uses it too) would otherwise end the process
  // when the bus goes away.
  api.set_exit_on_close(conn, 0);
  bool answers = false;
  // Asking the bus itself never activates the service.
  void* reply =
      api.connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", api.variant_new("(s)", "org.freedesktop.secrets"), nullptr,
                               kGDBusCallFlagsNoAutoStart, kDBusTimeoutMs, nullptr, &err);
  // Stays 0 when the bus does not reply, so a failed first call skips the second one and ends in
  // false.
  gboolean owned = 0;
  if (reply) {
    api.variant_get(reply, "(b)", &owned);
    api.variant_unref(reply);
  } else {
    TakeError(api, err, "");
    err = nullptr;
  }
  if (owned) {
    // A locked default collection would make libsecret prompt for the password.
    reply =
        api.connection_call_sync(conn, "org.freedesktop.secrets", "/org/freedesktop/secrets/aliases/default",
                                 "org.freedesktop.DBus.Properties", "Get",
                                 api.variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                                 nullptr, kGDBusCallFlagsNoAutoStart, kDBusTimeoutMs, nullptr, &err);
    if (reply) {
      // Properties.Get wraps its result in a variant, so the boolean has to be unpacked from it.
      // The inner variant is a reference of its own and is released apart from the reply.
      void* inner = nullptr;
      api.variant_get(reply, "(v)", &inner);
      if (inner) {
        answers = !api.variant_get_boolean(inner);
        api.variant_unref(inner);
      }
      api.variant_unref(reply);
    } else {
      // The service is running but could not tell the lock state, for instance because there is no
      // default collection; answers stays false.
      TakeError(api, err, "");
    }
  }
  api.object_unref(conn);
  return answers;
}

Result<std::unique_ptr<CredentialStore>> OpenCredentialStore() {
  std::string forced = base::ToLower(base::TrimSpace(Env("VORN_CREDENTIAL_STORE")));
  // A forced Secret Service is neither probed nor given the file as a second source, so its errors
  // reach the caller. "file" skips the probe below, and any other value, the empty one included,
  // leaves the choice to it.
  if (forced == "secret-service") return NewSecretServiceCredentialStore();
  // A Secret Service that does not answer now (no bus, locked) would need a prompt, so the
  // file alone is read then; when it answers, the file is still read for what it lacks, so a
  // token saved over ssh, in cron or while the keyring was locked is found later too.
  const bool secret_service = forced != "file" && SecretServiceAnswers();
  auto path = FileCredentialStorePath();
  if (!path) {
    // Without a path for the file, a Secret Service that answers is still usable alone.
    if (secret_service) return NewSecretServiceCredentialStore();
    return Fail(path.error());
  }
  if (!secret_service) return NewFileCredentialStore(*path);
  return NewFallbackCredentialStore(NewSecretServiceCredentialStore(), NewFileCredentialStore(*path));
}

Result<std::string> GetCredential(const std::string& service, const std::string& account) {
  // The test store comes before everything else, so with one set neither the environment nor the
  // bus is consulted.
  if (CredentialStore* t = TestStore()) return t->Get(service, account);
  auto store = OpenCredentialStore();
  if (!store) return Fail(store.error());
  return (*store)->Get(service, account);
}

Status SetCredential(const std::string& service, const std::string& account, const std::string& secret) {
  if (CredentialStore* t = TestStore()) return t->Set(service, account, secret);
  auto store = OpenCredentialStore();
  if (!store) return Fail(store.error());
  return (*store)->Set(service, account, secret);
}

// The caller keeps ownership and must keep the store alive while it is set; null brings back the
// normal choice.
void SetCredentialStoreForTesting(CredentialStore* store) { TestStore() = store; }

}  // namespace vorn::platform

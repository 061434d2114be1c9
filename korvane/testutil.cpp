/*
 * Helpers for tests: reading whole files, making P-256 keys and self-signed certificates as PEM
 * text, and running a child process. Process starts the child in its constructor with a chosen
 * environment, standard input closed or on /dev/null, and its output and error written to files in
 * its own capture directory. wait reaps the child within a time limit and keeps its status; a
 * child left unreaped is killed and reaped by the destructor.
 */
#include "korvane/testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace korvane::testutil {

namespace fs = std::filesystem;

// Read in binary mode so the bytes come back unchanged; nullopt only when the file cannot be
// opened.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

namespace {

// Deleters for unique_ptr, so each OpenSSL object is freed on every way out of a function.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};

// The pointer refers to the BIO's own buffer, so its bytes are copied into the string while the
// BIO still lives.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n);
}

// No pass phrase is passed to the reader; a key it cannot parse comes back as a null pointer.
std::unique_ptr<EVP_PKEY, KeyFree> read_key(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return std::unique_ptr<EVP_PKEY, KeyFree>(
      PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
}

}  // namespace

// An empty pass phrase writes the key as unencrypted PKCS#8; otherwise it is encrypted with
// AES-256-CBC under that phrase.
std::string make_key_pem(const std::string& pass_phrase) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  if (pass_phrase.empty()) {
    PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0,
                                  nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(),
                                  const_cast<char*>(pass_phrase.data()),
                                  static_cast<int>(pass_phrase.size()), nullptr,
                                  nullptr);
  }
  return bio_text(out.get());
}

std::string make_cert_pem(const std::string& key_pem,
                          const std::string& common_name, long not_before,
                          long not_after) {
  std::unique_ptr<EVP_PKEY, KeyFree> key = read_key(key_pem);
  std::unique_ptr<X509, CertFree> cert(X509_new());
  // X.509 versions count from zero, so 2 makes a version 3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Both bounds are offsets in seconds from now: -60 and 3600 give a certificate valid from a
  // minute ago until an hour ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), not_after);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  // The issuer is the subject and the signature uses the certificate's own key, so the certificate
  // is self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), cert.get());
  return bio_text(out.get());
}

Process::Process(const std::vector<std::string>& argv, Options options) {
  std::map<std::string, std::string> env;
  // Starts from the current environment; an entry without '=' is dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    if (eq != std::string::npos)
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // An override with a value replaces or adds the variable; one without a value removes it.
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp, args;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Copied so data() gives writable pointers without touching the caller's strings; env_text and
  // argv_copy must outlive posix_spawn.
  std::vector<std::string> argv_copy = argv;
  for (std::string& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.close_stdin) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Output and error go to truncated files readable only by the owner, which out() and err() read
  // back.
  std::string out_path = capture_.file("out"), err_path = capture_.file("err");
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and every signal at its default action, whatever mask
  // or ignored signals the test process has.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc =
      posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // A pid of 0 marks that no child exists, so wait, signal, running and the destructor then do
  // nothing; the test is marked failed and goes on.
  if (rc != 0) {
    pid_ = 0;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
  }
}

Process::~Process() {
  // A child not yet reaped is killed and reaped, so none outlives the test.
  if (pid_ != 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
}

// A kept status is returned without waiting again; otherwise waitpid is polled without blocking
// until the limit. The status is the exit code, or the negated signal number when a signal ended
// the child: SIGKILL gives -9. nullopt means still running.
std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (status_ || pid_ == 0) return status_;
  eventually(
      [&] {
        int raw = 0;
        pid_t got = ::waitpid(pid_, &raw, WNOHANG);
        if (got != pid_) return false;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
        return true;
      },
      limit);
  return status_;
}

void Process::signal(int signum) const {
  // Only before the child is reaped, after which its pid may belong to another process.
  if (pid_ != 0 && !status_) ::kill(pid_, signum);
}

bool Process::running() {
  // Uses wait with a zero limit, so a child found ended has its status kept.
  return pid_ != 0 && !wait(std::chrono::milliseconds(0));
}

std::string Process::out() const {
  // Empty text when the capture file cannot be read.
  return read_file(capture_.file("out")).value_or("");
}

std::string Process::err() const {
  return read_file(capture_.file("err")).value_or("");
}

}  // namespace korvane::testutil

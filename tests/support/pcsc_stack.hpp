#pragma once

// The reader stack a user's card goes through, private to one test: pcscd in a mount namespace of
// its own (its socket folder /run/pcscd bound to a test folder, so a pcscd of the machine is neither
// seen nor disturbed) with vsmartcard's virtual reader driver (vpcd) as its only reader, and the
// project's PIV card program in that reader. Programs that use the stack get PCSCLITE_CSOCK_NAME.
//
//   auto stack = PcscStack::start(dir);            // nullopt and a reason when pcscd cannot start
//   PivCard card(stack->readerPort(), {.keys = {...}});   // inserted
//   card.pull();                                    // removed
//
// vpcd offers two readers (the configured port and the next one); the card goes into the first.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvikvx::testsupport {

class PcscStack {
public:
    // Starts pcscd and waits for its socket. On failure the reason is in `whyNot`.
    static std::unique_ptr<PcscStack> start(const std::filesystem::path& dir, std::string& whyNot);

    PcscStack(const PcscStack&) = delete;
    PcscStack& operator=(const PcscStack&) = delete;
    ~PcscStack(); // stops pcscd

    // The value of PCSCLITE_CSOCK_NAME for programs that use this pcscd.
    const std::filesystem::path& socketPath() const { return socket_; }
    std::pair<std::string, std::string> clientEnv() const { return {"PCSCLITE_CSOCK_NAME", socket_.string()}; }
    int readerPort() const { return port_; }
    std::string log() const;

private:
    PcscStack() = default;

    std::filesystem::path dir_;
    std::filesystem::path socket_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// One key of the card: the PIV key reference (0x9A authentication, 0x9C digital signature, ...)
// with its PEM private key and DER certificate files.
struct PivKey {
    unsigned reference = 0x9A;
    std::filesystem::path keyPem;
    std::filesystem::path certDer;
};

struct PivCardOptions {
    std::string pin = "123456";
    int tries = 3;
    std::vector<PivKey> keys;
    // The card leaves the reader when asked for the signature after this many (0: never): a card
    // pulled in the middle of a signature, at a known point of a batch.
    int pullAfterSignatures = 0;
};

// The PIV card program (tests/fixtures/pivcard) in the reader at `port`: running means inserted.
class PivCard {
public:
    PivCard(int port, PivCardOptions options, std::filesystem::path logFile);
    PivCard(const PivCard&) = delete;
    PivCard& operator=(const PivCard&) = delete;
    ~PivCard(); // pulls the card

    void insert(); // starts the program (again)
    void pull();   // ends it and waits
    bool inserted();

private:
    int port_;
    PivCardOptions options_;
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

} // namespace tarvikvx::testsupport

#pragma once

// Signing of documents for the demo workspace, through the workstation's signer:
//   POST /api/documents/sign {"text"} or {"data_base64"}, "detached"?: false -> {"job", "queued"}
//        queues a signing job for the certificate of the caller's device login, or else the
//        workstation's first announced certificate (409 when the workstation announced none); a
//        file is signed detached only
//   GET  /api/documents/sign/{job} -> {"job", "state": "waiting", "signed" or "failed", ...}: a
//        signed one adds "verified", "thumbprint", "subject", "signing_time", "attributes" or
//        "problem"; a failed one "error"
// Both need an authorised caller (see callers.hpp).
// Thread contract: the routes may run on any number of threads at once.

namespace orvik::standin {

class Router;
class SignerDesk;
class TokenBook;

// Everything given must outlive the routes.
void add_document_routes(Router& routes, SignerDesk& desk, const TokenBook& tokens);

}  // namespace orvik::standin

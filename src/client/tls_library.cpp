#include "client/tls_library.hpp"

#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace qimo {

namespace {

constexpr const char* kFrontName = "qimo-tls-front";

using QueryFn = const OSSL_ALGORITHM* (*)(void*, int, int*);
using UnqueryFn = void (*)(void*, int, const OSSL_ALGORITHM*);

// The default provider's own functions. Its dispatch table is the same for every instance, as
// are the algorithm tables it lists, so what is taken from the first serves them all.
struct DefaultFunctions {
    QueryFn query = nullptr;
    UnqueryFn unquery = nullptr;
    std::vector<OSSL_DISPATCH> front;  // ours: the default's, query and teardown replaced
    std::vector<OSSL_ALGORITHM> decoders;
};

DefaultFunctions functions;
std::once_flag functionsTaken;
std::once_flag decodersChosen;

// The default provider whose calls the front being loaded on this thread passes on.
thread_local OSSL_PROVIDER* defaultBeingFronted = nullptr;

bool readsCertificateKeys(const OSSL_ALGORITHM& decoder) {
    return decoder.property_definition != nullptr &&
           std::string_view(decoder.property_definition).find("structure=SubjectPublicKeyInfo") !=
               std::string_view::npos;
}

const OSSL_ALGORITHM* frontQuery(void* providerContext, int operation, int* noCache) {
    const OSSL_ALGORITHM* all = functions.query(providerContext, operation, noCache);
    if (operation != OSSL_OP_DECODER || all == nullptr) return all;
    std::call_once(decodersChosen, [all] {
        for (const OSSL_ALGORITHM* a = all; a->algorithm_names != nullptr; ++a) {
            if (readsCertificateKeys(*a)) functions.decoders.push_back(*a);
        }
        functions.decoders.push_back(OSSL_ALGORITHM{nullptr, nullptr, nullptr, nullptr});
    });
    *noCache = 0;
    return functions.decoders.data();
}

void frontUnquery(void* providerContext, int operation, const OSSL_ALGORITHM* algorithms) {
    if (operation == OSSL_OP_DECODER) return;  // ours, static
    if (functions.unquery != nullptr) functions.unquery(providerContext, operation, algorithms);
}

// The default provider belongs to the inner library context, which tears it down.
void frontTeardown(void*) {}

void takeDefaultFunctions(const OSSL_DISPATCH* dispatch) {
    for (const OSSL_DISPATCH* d = dispatch; d->function_id != 0; ++d) {
        switch (d->function_id) {
            case OSSL_FUNC_PROVIDER_QUERY_OPERATION:
                functions.query = reinterpret_cast<QueryFn>(d->function);
                functions.front.push_back(
                    {d->function_id, reinterpret_cast<void (*)()>(&frontQuery)});
                break;
            case OSSL_FUNC_PROVIDER_UNQUERY_OPERATION:
                functions.unquery = reinterpret_cast<UnqueryFn>(d->function);
                break;
            case OSSL_FUNC_PROVIDER_TEARDOWN:
                break;
            default:
                functions.front.push_back(*d);
        }
    }
    functions.front.push_back(
        {OSSL_FUNC_PROVIDER_UNQUERY_OPERATION, reinterpret_cast<void (*)()>(&frontUnquery)});
    functions.front.push_back(
        {OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)()>(&frontTeardown)});
    functions.front.push_back({0, nullptr});
}

// The front's entry point: its provider context is the default provider's own, so every
// function passed on is called exactly as the default provider's would be.
int initFront(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out,
              void** providerContext) {
    OSSL_PROVIDER* fronted = defaultBeingFronted;
    if (fronted == nullptr) return 0;
    std::call_once(functionsTaken,
                   [fronted] { takeDefaultFunctions(OSSL_PROVIDER_get0_dispatch(fronted)); });
    if (functions.query == nullptr) return 0;
    *out = functions.front.data();
    *providerContext = OSSL_PROVIDER_get0_provider_ctx(fronted);
    return 1;
}

}  // namespace

TlsLibrary::TlsLibrary() {
    inner_ = OSSL_LIB_CTX_new();
    default_ = inner_ != nullptr ? OSSL_PROVIDER_load(inner_, "default") : nullptr;
    context_ = default_ != nullptr ? OSSL_LIB_CTX_new() : nullptr;
    if (context_ != nullptr && OSSL_PROVIDER_add_builtin(context_, kFrontName, initFront) == 1) {
        defaultBeingFronted = default_;
        front_ = OSSL_PROVIDER_load(context_, kFrontName);
        defaultBeingFronted = nullptr;
    }
    if (front_ == nullptr) {
        release();
        throw std::runtime_error("TLS: OpenSSL's default provider could not be loaded");
    }
}

TlsLibrary::~TlsLibrary() { release(); }

void TlsLibrary::release() {
    if (front_ != nullptr) OSSL_PROVIDER_unload(front_);
    OSSL_LIB_CTX_free(context_);
    if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
    OSSL_LIB_CTX_free(inner_);
    front_ = nullptr;
    context_ = nullptr;
    default_ = nullptr;
    inner_ = nullptr;
}

}  // namespace qimo

// The stored password's cipher: RC4 keyed by the object id, through OpenSSL's EVP interface.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>

#include "lenel_state.hpp"
#include "zarn/logger.h"

namespace {

struct LibCtxFree {
    void operator()(OSSL_LIB_CTX* c) const noexcept { OSSL_LIB_CTX_free(c); }
};
struct ProviderUnload {
    void operator()(OSSL_PROVIDER* p) const noexcept { OSSL_PROVIDER_unload(p); }
};
struct CipherFree {
    void operator()(EVP_CIPHER* c) const noexcept { EVP_CIPHER_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

extern "C" int do_crypt(const unsigned char* input, int length, unsigned char* output,
                        const unsigned char* key, int key_length, int direction) {
    // RC4 lives only in OpenSSL's legacy provider; it is loaded into a context of our own so that the
    // process's other users of OpenSSL see no change.
    std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> libctx(OSSL_LIB_CTX_new());
    if (!libctx) {
        zarn_log(LOG_ERROR, "Cannot create OpenSSL library context\n");
        return -1;
    }
    std::unique_ptr<OSSL_PROVIDER, ProviderUnload> legacy(OSSL_PROVIDER_load(libctx.get(), "legacy"));
    if (!legacy) {
        zarn_log(LOG_ERROR, "Cannot load OpenSSL legacy provider\n");
        return -1;
    }
    std::unique_ptr<EVP_CIPHER, CipherFree> rc4(EVP_CIPHER_fetch(libctx.get(), "RC4", nullptr));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!rc4 || !ctx) {
        zarn_log(LOG_ERROR, "RC4 cipher is not available\n");
        return -1;
    }
    const int enc = direction ? 1 : 0;
    // The key length goes onto the context before the key, or RC4 keeps its default of 16 bytes.
    if (key_length <= 0 || EVP_CipherInit_ex2(ctx.get(), rc4.get(), nullptr, nullptr, enc, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), key_length) != 1 ||
        EVP_CipherInit_ex2(ctx.get(), nullptr, key, nullptr, enc, nullptr) != 1) {
        zarn_log(LOG_ERROR, "EVP_CipherInit_ex2 Error\n");
        return -1;
    }
    int written = 0;
    if (length < 0 || EVP_CipherUpdate(ctx.get(), output, &written, input, length) != 1) {
        zarn_log(LOG_ERROR, "EVP_CipherUpdate Error\n");
        return -1;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), output + written, &tail) != 1) {
        zarn_log(LOG_ERROR, "EVP_CipherFinal_ex Error\n");
        return -1;
    }
    return 0;
}

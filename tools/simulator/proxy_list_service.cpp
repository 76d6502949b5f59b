/*
 * Answers a proxy-list request by checking the agent, then the signature, then the machine code;
 * the first mismatch decides the refusal code. A request that passes all three gets the addresses
 * as plain text. No state is kept between calls.
 */
#include "proxy_list_service.hpp"

#include <openssl/evp.h>

#include <cstdio>

#include "accounts.hpp"
#include "base/query.hpp"

namespace qimo::simulator {

namespace {

// Lowercase hex, two digits a byte, so 32 characters for MD5; empty if the digest fails.
std::string md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return "";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // Two digits and the terminating null.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

fakes::ScriptedResponse listAnswer(std::string contentType, std::string body) {
    fakes::ScriptedResponse response;
    response.headers = {{"Content-Type", std::move(contentType)}};
    response.body = std::move(body);
    return response;
}

// The message goes into the JSON unescaped, so it must hold no quotes or backslashes.
fakes::ScriptedResponse refusal(int code, const std::string& message) {
    return listAnswer("application/json",
                      R"({"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("})");
}

}  // namespace

fakes::ScriptedResponse proxyListAnswer(const fakes::RecordedRequest& request,
                                        const std::vector<std::string>& hostPorts) {
    const QueryPairs query = parseQuery(request.query);
    const std::string machineCode = queryValue(query, "machine_code");
    if (queryValue(query, "agent_id") != kAgentId) return refusal(1003, "代理商不存在");
    // The signature is computed over the code the request sent, so a correctly signed unknown code
    // gets 1001, not 1002.
    if (queryValue(query, "sign") != md5Hex(kSignSalt + machineCode + kSignSalt))
        return refusal(1002, "签名错误");
    if (machineCode != kMachineCode) return refusal(1001, "机器码未授权");
    std::string body;
    // Every address ends with a newline, the last one too.
    for (const std::string& hostPort : hostPorts) body += hostPort + "\n";
    return listAnswer("text/plain; charset=utf-8", body);
}

}  // namespace qimo::simulator

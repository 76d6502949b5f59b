// The scripted server's wire forms: a request as the test sees it, and the answer a script gives.

#include <exception>
#include <stdexcept>

#include "fakes/fake_http_session.hpp"

namespace qimo::fakes::detail {

namespace {

ScriptedResponse notFound() {
    ScriptedResponse r;
    r.status = 404;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = "404 Not Found";
    return r;
}

}  // namespace

// Copies everything out of the Beast message, so the record does not depend on the request's
// lifetime. A target "/a?x=1" gives path "/a" and query "x=1"; with no question mark the path is
// the whole target and the query stays empty.
RecordedRequest record(const http::request<http::string_body>& req) {
    RecordedRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& field : req) {
        r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    r.body = req.body();
    return r;
}

// Looks the route up by path alone, so neither the query nor the method affects the choice. An
// unknown path gets the 404 answer.
ScriptedResponse answerFor(const ServerState& state, const RecordedRequest& req) {
    Route route;
    {
        std::lock_guard lock(state.mutex);
        const auto it = state.routes.find(req.path);
        if (it == state.routes.end()) return notFound();
        // The route is copied so that it can be used after the lock is released, even if the test
        // replaces it meanwhile.
        route = it->second;
    }
    if (auto* fixed = std::get_if<ScriptedResponse>(&route)) return *fixed;
    // The responder runs outside the lock: it may look at requests() itself.
    ScriptedResponse failed;
    failed.status = 500;
    // A throwing responder becomes a 500 whose body names the cause, instead of an exception in
    // the server's session.
    try {
        return std::get<Responder>(route)(req);
    } catch (const std::exception& e) {
        failed.body = std::string("responder threw: ") + e.what();
    } catch (...) {
        failed.body = "responder threw";
    }
    return failed;
}

http::response<http::string_body> makeResponse(const http::request<http::string_body>& req,
                                               const ScriptedResponse& sr) {
    http::response<http::string_body> res;
    res.version(req.version());
    // Beast rejects codes above 999, so a scripted status outside 100 to 999, such as 42, is sent
    // as 500.
    const unsigned status =
        sr.status >= 100 && sr.status <= 999 ? static_cast<unsigned>(sr.status) : 500;
    res.result(status);
    if (!sr.reason.empty()) {
        // Beast supplies the reason for codes it knows; one it does not know, such as 599, gets a
        // placeholder.
        res.reason(sr.reason);
    } else if (http::int_to_status(status) == http::status::unknown) {
        res.reason("Unknown");
    }
    bool connectionGiven = false;
    bool encodingGiven = false;
    for (const auto& [name, value] : sr.headers) {
        // insert keeps repeated names, so a script can send two Set-Cookie headers; set would
        // leave only the last.
        res.insert(name, value);
        connectionGiven = connectionGiven || beast::iequals(name, "Connection");
        encodingGiven = encodingGiven || beast::iequals(name, "Content-Encoding");
    }
    if (sr.gzip) {
        res.body() = detail::gzipCompress(sr.body);
        // A Content-Encoding given by the script stands, even if it does not match the compressed
        // body.
        if (!encodingGiven) res.set(http::field::content_encoding, "gzip");
    } else {
        res.body() = sr.body;
    }
    // Follows the client's wish unless the script chose its own Connection header.
    if (!connectionGiven) res.keep_alive(req.keep_alive());
    // HTTP allows no body with 1xx, 204 and 304, so a scripted one is dropped and no length is
    // added.
    const bool bodyless =
        res.result_int() < 200 || res.result_int() == 204 || res.result_int() == 304;
    if (bodyless) {
        res.body().clear();
    } else if (res.find(http::field::content_length) == res.end() &&
               res.find(http::field::transfer_encoding) == res.end()) {
        // Measured after compression, and only when the script gave neither a length nor a
        // transfer encoding, which lets a test announce a length of its own.
        res.content_length(res.body().size());
    }
    // A HEAD answer announces the length of the body it leaves out.
    if (req.method() == http::verb::head) res.body().clear();
    return res;
}

}  // namespace qimo::fakes::detail

// The one place that maps the HTTP client's result codes to their texts. The texts are kept
// exactly as peers and logs have always seen them, spelling included.
#include "http/http_internal.h"
#include "platform/code_text.h"

namespace {

const CodeText _http_err_texts[] = {
    {HTTP_E_TIMEOUT, "Timeouted"},
    {HTTP_E_RESET, "Socket error"},
    {HTTP_E_PEER_CLOSED, "Peer clsosed"},
    {HTTP_E_RESOLVE, "Can not resolve host"},
    {HTTP_E_CONNECT, "Connect failed"},
    {HTTP_E_SSL, "SSL error"},
    {HTTP_E_GENERIC, "Generic error"},
    {HTTP_E_WS_HANDSHAKE, "Websocket handshake failure"},
    {HTTP_E_INVALID_HANDLE, "Invalid handle"},
    {HTTP_E_SERVER_DOWN, "Server is down"},
    {HTTP_E_HEADER, "Error header"},
    {HTTP_E_URL, "Invalid url"},
    {HTTP_E_CREATE_FILE, "Cannot create file"},
    {HTTP_E_OPEN_FILE, "Cannot open file"},
};

}  // namespace

extern "C" const char *http_errstr(int code) { return code_text_find(_http_err_texts, code, "Unknown error"); }

/*
 * Asks one cloud service, picked by number, how many bytes an account uses and how many it may
 * use. GetBackupQuotaImpl checks its arguments, makes a client, gets it access through
 * ObtainToken, sends the quota request and reads the client's parsed JSON answer. Member picks the
 * fields out, ReadCount turns them into integers and StoreCounts hands them to the caller. A step
 * that fails ends the call with an error code, and the client is freed on return.
 */
#include "library/QuotaExport.h"

#include <charconv>
#include <memory>
#include <string>

#include "cloud/DropBoxRESTApi.h"
#include "cloud/GoogleDriveRestApi.h"
#include "cloud/HttpRequest.h"
#include "cloud/OneDriveRESTApi.h"
#include "core/JsonValue.h"
#include "core/Log.h"

namespace {

// A byte count given as a JSON number (Dropbox) or as decimal text (Google).
bool ReadCount(const JsonValue& value, int64_t& count) {
    switch (value.mValueType) {
        case JsonValue::IntVal:
        case JsonValue::Int64Val:
            count = value.mInt64Value;
            return true;
        case JsonValue::DoubleVal:
        case JsonValue::FloatVal:
            // A whole number beyond 64 bits is no byte count.
            if (!(value.mDoubleValue >= -9.2e18 && value.mDoubleValue <= 9.2e18)) return false;
            // A nonzero integer field wins, because a double holds whole numbers exactly only up
            // to 2^53. Otherwise the cast drops the fraction, so 1536.7 gives 1536. The range test
            // above keeps the cast defined and also turns NaN away, since NaN fails both
            // comparisons.
            count = value.mInt64Value != 0 ? value.mInt64Value : static_cast<int64_t>(value.mDoubleValue);
            return true;
        case JsonValue::StringVal: {
            const std::string& text = value.mStringValue;
            if (text.empty()) return false;
            const char* end = text.data() + text.size();
            auto [ptr, ec] = std::from_chars(text.data(), end, count);
            // The whole text must be digits: "15 GB" stops at the space and is refused, as is a
            // number too large for 64 bits.
            return ec == std::errc() && ptr == end;
        }
        default:
            return false;
    }
}

// Lookups can be nested because a value that is no object answers a static one, so the returned
// reference never points at a temporary.
const JsonValue& Member(const JsonValue& object, const char* name) {
    static const JsonValue none;
    if (object.mValueType != JsonValue::ObjectVal) return none;
    return object.mObjectValue.Find(name);
}

// Stores used, then total, as the service's answer gives them; 9 for an
// answer that is no object or lacks one of them (used may be stored).
int StoreCounts(const JsonValue& usedValue, const JsonValue& totalValue, bool isObject, int64_t* used,
                int64_t* total) {
    if (!isObject) return eSdkInvalidResponse;
    // Reads go through a local because a refused text can still leave a number behind: "12x" puts
    // 12 in count before it fails.
    int64_t count = 0;
    if (!ReadCount(usedValue, count)) return eSdkInvalidResponse;
    *used = count;
    if (!ReadCount(totalValue, count)) return eSdkInvalidResponse;
    *total = count;
    return eSdkOk;
}

template <class Client>
bool ObtainToken(Client& client, const char16_t* authorizationResult) {
    std::u16string accessToken;
    std::u16string refreshToken(authorizationResult);
    return client.OAuth(u"GetBackupQuota", accessToken, refreshToken);
}

}  // namespace

int GetBackupQuotaImpl(int media, const char16_t* authorizationResult, int64_t* used, int64_t* total) {
    // Null or empty arguments are refused before a client is made, with both outputs untouched.
    if (!authorizationResult || !*authorizationResult || !used || !total) return eSdkInvalidParameter;
    switch (media) {
        case 5: {
            auto client = std::make_unique<CDropBoxRESTApi>();
            if (!ObtainToken(*client, authorizationResult)) return eSdkTokenFailed;
            if (!client->GetQuota()) return eSdkQuotaRequestFailed;
            const JsonValue& answer = client->m_jsonResponse;
            // The total sits one level deeper here: {"used":100,"allocation":{"allocated":2000}}
            // stores 100 and 2000.
            return StoreCounts(Member(answer, "used"), Member(Member(answer, "allocation"), "allocated"),
                               answer.mValueType == JsonValue::ObjectVal, used, total);
        }
        case 6: {
            auto client = std::make_unique<CGoogleDriveRESTAPI>();
            if (!ObtainToken(*client, authorizationResult)) return eSdkTokenFailed;
            if (!client->AccountInfo()) return eSdkDriveRequestFailed;
            const JsonValue& answer = client->m_jsonResponse;
            return StoreCounts(Member(answer, "quotaBytesUsed"), Member(answer, "quotaBytesTotal"),
                               answer.mValueType == JsonValue::ObjectVal, used, total);
        }
        case 7: {
            auto client = std::make_unique<COneDriveRESTApi>();
            if (!ObtainToken(*client, authorizationResult)) return eSdkTokenFailed;
            CHttpRequest request;
            client->PrepareRequest(request, true);
            request.m_strUrl = ServiceUrl(EndpointHost::OneDriveApi, "/v1.0/drive");
            if (!client->SendRequest(request, "COneDriveRESTApi::GetQuota")) return eSdkQuotaRequestFailed;
            // This refers into the client, which must stay alive until the counts are stored.
            const JsonValue& answer = client->m_jsonResponse;
            const JsonValue& quota = Member(answer, "quota");
            return StoreCounts(Member(quota, "used"), Member(quota, "total"),
                               answer.mValueType == JsonValue::ObjectVal, used, total);
        }
        default:
            return eSdkValueOutOfRange;
    }
}

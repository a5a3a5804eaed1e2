#pragma once
// AWS Signature Version 4 (the Authorization header form): the canonical request, the string to sign, the signing
// key chain and the signature. Nothing here is logged: the keys, the token and every text the signature covers stay
// in the caller's hands.
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane {

struct AwsKeys {
  std::string accessKeyId, secretAccessKey, token;  // an empty token is signed without x-amz-security-token
};

struct AwsRequest {
  std::string method;  // "GET"
  std::string host;    // the Host header as sent: the host, and ":port" when it is not the scheme's own
  std::string path;    // exactly as it goes on the wire, escapes and all; it is not encoded again
  std::vector<std::pair<std::string, std::string>> query;    // names and values before escaping; any order
  std::vector<std::pair<std::string, std::string>> headers;  // further headers that the signature covers
  std::string payloadHash;                                   // sha256Hex of the body, or "UNSIGNED-PAYLOAD"
  std::string region, service;
  std::time_t when = 0;
};

struct AwsSigned {
  std::string stamp;          // x-amz-date: 20130524T000000Z
  std::string scope;          // 20130524/us-east-1/s3/aws4_request
  std::string signedHeaders;  // host;x-amz-content-sha256;x-amz-date;x-amz-security-token
  std::string signature;      // 64 lower-case hex digits
  std::string authorization;  // the whole Authorization value
  // The headers to send besides Host and the caller's own: x-amz-content-sha256, x-amz-date and, with a token,
  // x-amz-security-token.
  std::vector<std::pair<std::string, std::string>> amzHeaders;
};

// Signs the request. Host, x-amz-content-sha256, x-amz-date and (with a token) x-amz-security-token are always
// covered, with the request's further headers beside them.
AwsSigned awsSign(const AwsRequest& req, const AwsKeys& keys);

// The query as the signature and the wire both take it: each name and value escaped but for A-Z a-z 0-9 - _ . ~,
// sorted by name, then value, joined by "&". Empty for no pairs.
std::string awsQuery(const std::vector<std::pair<std::string, std::string>>& query);

// The lower-case hex SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

}  // namespace torvane

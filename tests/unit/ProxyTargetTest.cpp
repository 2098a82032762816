#include "http/ProxyTarget.h"
#include "http/RequestData.h"

#include <gtest/gtest.h>

using namespace ProxyTarget;

TEST(ProxyTargetTest, QueryEncodesNamesAndValuesInNameOrder)
{
  EXPECT_EQ(upstreamQuery({{"b", "x y"}, {"a", "1&2=3"}, {"c/d", ""}}), "a=1%262%3D3&b=x%20y&c%2Fd=");
  EXPECT_EQ(upstreamQuery({}), "");
}

TEST(ProxyTargetTest, PackageRouteTakesTheNameAfterTheFirstWordOfItsPortAndKeepsTheRest)
{
  struct Case {
    const char* url;
    bool isPublic;
    bool valid;
    const char* name;
    const char* path;
  };
  // An empty name is a name; the look-up fails later.
  for (const Case& c :
       {Case{"/proxy/myapp/api/state", false, true, "myapp", "api/state"},
        Case{"/local/orvane/proxy_public/app/a//b/", true, true, "app", "a//b/"},
        Case{"/package/myapp/proxy/other/proxy/x", false, true, "other", "proxy/x"},
        Case{"/proxy_public/raw/proxy/echo", true, true, "raw", "proxy/echo"},
        Case{"/proxy/raw/proxy_public/echo", false, true, "raw", "proxy_public/echo"},
        Case{"/x/proxy_public/raw/proxy/echo", false, true, "echo", ""},
        Case{"/proxy/myapp", false, true, "myapp", ""}, Case{"/proxy/myapp/", false, true, "myapp", ""},
        Case{"/proxy//a", false, true, "", "a"}, Case{"/x/proxy", false, false, "", ""},
        Case{"/proxy/a", true, false, "", ""}, Case{"/proxyx/app/a", false, false, "", ""},
        Case{"", false, false, "", ""}}) {
    const PackageRoute route = packageRoute(c.url, c.isPublic);
    EXPECT_EQ(route.valid, c.valid) << c.url;
    if (c.valid) {
      EXPECT_EQ(route.packageName, c.name) << c.url;
      EXPECT_EQ(route.path, c.path) << c.url;
    }
  }
}

TEST(ProxyTargetTest, PackageTargetKeepsTheRestOfTheTargetAsSent)
{
  struct Case {
    const char* target;
    bool isPublic;
    bool valid;
    const char* name;
    const char* rest;
  };
  for (const Case& c :
       {Case{"/proxy/echo/a%20b%3Fc/d?a=1&a=2&flag&b=%00", false, true, "echo",
             "/a%20b%3Fc/d?a=1&a=2&flag&b=%00"},
        Case{"/proxy/echo", false, true, "echo", "/"}, Case{"/proxy/echo?x", false, true, "echo", "/?x"},
        Case{"/proxy_public/e%63ho/proxy/x", true, true, "echo", "/proxy/x"},
        Case{"/x/prox%79/echo/y", false, true, "echo", "/y"},
        // A "/" encoded in the name keeps it one piece: no package is called that.
        Case{"/proxy/echo%2F..%2Fother/y", false, true, "echo/../other", "/y"},
        Case{"/proxy", false, false, "", ""}, Case{"/proxy/echo", true, false, "", ""}}) {
    const PackageTarget found = packageTarget(c.target, c.isPublic);
    EXPECT_EQ(found.valid, c.valid) << c.target;
    if (c.valid) {
      EXPECT_EQ(found.packageName, c.name) << c.target;
      EXPECT_EQ(found.target, c.rest) << c.target;
    }
  }
}

TEST(ProxyTargetTest, CameraTargetIsHttpOnlyForTheExactWordHttpAndVerifiesOnlyForHttps)
{
  // Other spellings and no header at all are checked end to end.
  std::string seen;
  for (const char* protocol : {"https", "https ", "ftp", "http", "HTTP"}) {
    RequestData request;
    request.headers["x-target-camera-protocol"] = protocol;
    const CameraTarget target = cameraTarget(request, "");
    seen += target.protocol + (target.verifyCertificate ? "+verify " : " ");
  }
  EXPECT_EQ(seen, "https+verify https https http https ");
}

TEST(ProxyTargetTest, CameraUrlCarriesEncodedCredentialsOnlyWhenBothAreGiven)
{
  RequestData request;
  request.headers["x-target-camera-protocol"] = "http";
  request.headers["x-target-camera-ip"] = "127.0.0.13";
  request.headers["x-target-camera-port"] = "8080";
  request.headers["x-target-camera-path"] = "/axis-cgi/param.cgi";
  request.headers["x-target-camera-user"] = "root@x";
  request.headers["x-target-camera-pass"] = "p:a/ss word";
  EXPECT_EQ(cameraUrl(cameraTarget(request, "action=list")),
            "http://root%40x:p%3Aa%2Fss%20word@127.0.0.13:8080/axis-cgi/param.cgi?action=list");

  request.headers.erase("x-target-camera-pass");
  EXPECT_EQ(cameraUrl(cameraTarget(request, "")), "http://127.0.0.13:8080/axis-cgi/param.cgi");
}

TEST(ProxyTargetTest, CameraTargetIsIncompleteWithoutIpOrPort)
{
  RequestData request;
  request.headers["x-target-camera-ip"] = "10.0.0.1";
  EXPECT_FALSE(isComplete(cameraTarget(request, "")));
  request.headers["x-target-camera-port"] = "443";
  EXPECT_TRUE(isComplete(cameraTarget(request, "")));
  request.headers["x-target-camera-ip"] = "";
  EXPECT_FALSE(isComplete(cameraTarget(request, "")));
}

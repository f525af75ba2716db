#pragma once
// The login result page (UTF-8 HTML); "${SUCCESS_OR_ERROR}", "${HIGHLIGHTED_MESSAGE_TEXT}" (twice)
// and "${EXPLANATION_TEXT}" are filled in by `render_result_page`.

#include <string_view>

namespace kestro::openid_client {

inline constexpr std::string_view kResultPageTemplate = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<link rel="icon" href="/assets/favicon.ico" type="image/x-icon">
<title>Kestro Login</title>
<style>
@font-face {
  font-family: 'Kestro Icons';
  font-weight: 300;
  src: url("/assets/fa-light-300-subset.woff2") format("woff2");
}
html, body { margin: 0; padding: 0; }
body {
  background: #e8e8ed;
  min-height: 100vh;
  font-family: 'Be Vietnam Pro', 'Montserrat', sans-serif;
}
body.success .error { display: none; }
body.error .success { display: none; }
.logo-wrapper {
  height: 100px;
  background: #2A1F4D;
  display: flex;
  align-items: center;
  justify-content: center;
}
.logo-wrapper img { height: 80%; }
.content { display: flex; justify-content: center; padding: 32px; }
.message-container {
  background: #ffffff;
  color: #2A1F4D;
  font-size: 16px;
  border-radius: 8px;
  padding: 32px;
  min-width: 20em;
  max-width: 60em;
}
.message-highlighted { padding: 16px; border-radius: 8px; }
.success.message-highlighted { background: #dbebcd; color: #305e07; }
.error.message-highlighted { background: #f3cecd; color: #7f180a; }
.outcome { font-weight: 500; margin-bottom: 16px; }
.icon { font-family: 'Kestro Icons'; font-weight: 300; font-size: 20px; }
.explanation {
  text-align: left;
  max-width: 60ch;
  color: #504080;
  font-weight: 300;
  margin-top: 32px;
}
</style>
</head>
<body class="${SUCCESS_OR_ERROR}">
<div class="logo-wrapper"><img src="/assets/kestro-logo-horizontal-white.svg" alt="Kestro logo"></div>
<div class="content">
<div class="message-container">
<div class="success message-highlighted">
<div class="outcome"><span class="icon">&#xF058;</span>&nbsp;Request Approved</div>
<div>${HIGHLIGHTED_MESSAGE_TEXT}</div>
</div>
<div class="error message-highlighted">
<div class="outcome"><span class="icon">&#xF06A;</span>&nbsp;Request Error</div>
<div>${HIGHLIGHTED_MESSAGE_TEXT}</div>
</div>
<div class="explanation">${EXPLANATION_TEXT}</div>
</div>
</div>
</body>
</html>
)html";

}  // namespace kestro::openid_client

#include "types/agent_proxy_option_groups.hpp"

namespace kestro::types {

namespace option_reading {

void write_value(JsonOut out, bool value) { out.w.boolean(value); }
void write_value(JsonOut out, std::string_view value) { out.w.string(value); }

}  // namespace option_reading

namespace {

// A single-valued text option of the AWS group: hidden, read from its one variable.
cli::Option aws_text_option(std::string id, std::string long_name, std::string value_name,
                            std::string env) {
  return {.id = std::move(id),
          .long_name = std::move(long_name),
          .value_name = std::move(value_name),
          .env = std::move(env),
          .parser = cli::text_parser(),
          .hidden = true};
}

}  // namespace

cli::Command& AwsEnvironmentVariablesArgs::add_options(cli::Command& command) {
  command.add_group({.id = "AwsEnvironmentVariablesArgs",
                     .members = {"ecs_container_metadata_uri", "aws_region", "aws_default_region",
                                 "aws_container_credentials_full_url",
                                 "aws_container_credentials_relative_url"}});
  cli::Option ecs = aws_text_option("ecs_container_metadata_uri", "ecs-container-metadata-uri",
                                    "ECS_CONTAINER_METADATA_URI", "ECS_CONTAINER_METADATA_URI_V4");
  ecs.help =
      "Task and Container metadata endpoint paths available to ECS containers. This is exposed by "
      "the ECS environment and isn't something tweaked by the user";
  ecs.default_text = "";
  command.add_option(std::move(ecs));
  command.add_option(aws_text_option("aws_region", "aws-region", "AWS_REGION", "AWS_REGION"));
  command.add_option(aws_text_option("aws_default_region", "aws-default-region",
                                     "AWS_DEFAULT_REGION", "AWS_DEFAULT_REGION"));
  command.add_option(
      aws_text_option("aws_container_credentials_full_url", "aws-container-credentials-full-url",
                      "AWS_CONTAINER_CREDENTIALS_FULL_URL", "AWS_CONTAINER_CREDENTIALS_FULL_URI"));
  command.add_option(aws_text_option(
      "aws_container_credentials_relative_url", "aws-container-credentials-relative-url",
      "AWS_CONTAINER_CREDENTIALS_RELATIVE_URL", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"));
  return command;
}

cli::Command& AwsEnvironmentVariablesArgs::add_update_options(cli::Command& command) {
  return add_options(command);
}

cli::Command& WindowsKerberosArgs::add_options(cli::Command& command) {
  command.add_group({.id = "WindowsKerberosArgs", .members = {"kerberos_attestation_enabled"}});
  // Exactly "true" or "false", like the boolean's own text form.
  cli::ValueParser exact_boolean = cli::typed_parser<bool>(
      [](std::string_view text, bool) -> Result<bool> {
        if (text == "true") return true;
        if (text == "false") return false;
        return cli::reject_value();
      },
      {"true", "false"});
  command.add_option({.id = "kerberos_attestation_enabled",
                      .long_name = "kerberos-attestation-enabled",
                      .value_name = "KERBEROS_ATTESTATION_ENABLED",
                      .env = "KESTRO_KERBEROS_ATTESTATION_ENABLED",
                      .help = "Sets whether Kerberos attestation should be enabled",
                      .parser = std::move(exact_boolean),
                      .default_text = "false",
                      .default_missing_text = "true"});
  return command;
}

cli::Command& WindowsKerberosArgs::add_update_options(cli::Command& command) {
  return add_options(command);
}

}  // namespace kestro::types

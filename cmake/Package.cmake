# Install rules and the Debian package (CPack's DEB generator): the two programs, the wire schema,
# the systemd unit with its settings file, and maintainer scripts. Shared-library dependencies
# are computed by dpkg-shlibdeps, not listed by hand.
include(GNUInstallDirs)

install(TARGETS marvolin-infer marvolin-tokenize RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/proto/marvolin/v1/inference.proto DESTINATION share/marvolin-infer/marvolin/v1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/marvolin-infer)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/systemd/marvolin-infer.service DESTINATION lib/systemd/system)
# Readable by root only: it may hold HF_TOKEN.
install(FILES ${CMAKE_SOURCE_DIR}/deploy/systemd/marvolin-infer.default DESTINATION /etc/default
        RENAME marvolin-infer PERMISSIONS OWNER_READ OWNER_WRITE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marvolin-infer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "marvolin inference sidecar: embeddings and reranking over gRPC")
set(CPACK_PACKAGE_DESCRIPTION
    "One long-running process holding a BERT-family embedding model and a cross-encoder in memory, answering\nEmbed, Rerank and GetCapabilities of marvolin.v1.InferenceService on the CPU.")
set(CPACK_PACKAGE_CONTACT "marvolin-infer maintainers <root@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Fetching models from the Hub over HTTPS needs the CA certificates (libcurl only recommends them).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/conffiles ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR}/dist)
include(CPack)

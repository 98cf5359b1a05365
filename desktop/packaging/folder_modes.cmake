# Run by CPack on the staged tree before it packs it. The install gives its folders 0755, but
# mkdir applies the builder's umask to that, so under a strict one (077) every folder would be
# 0700 and dpkg would create missing ones so: the package's folders get 0755 whoever built it.
file(CHMOD_RECURSE "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
     OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

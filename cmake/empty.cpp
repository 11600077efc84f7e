// Lets a library whose sources are all optional still build.

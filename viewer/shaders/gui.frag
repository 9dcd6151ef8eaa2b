// A textured, tinted fragment: the texture's colour times the vertex colour.
#version 450

layout(set = 0, binding = 0) uniform sampler2D picture;

layout(location = 0) in vec4 vertex_tint;
layout(location = 1) in vec2 vertex_coordinates;

layout(location = 0) out vec4 colour;

void main() {
    colour = vertex_tint * texture(picture, vertex_coordinates);
}
